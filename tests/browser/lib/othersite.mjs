// Another web site for the cross-site checks: a plain HTTP server on a
// loopback port of its own, reached as http://localhost:<port> (another
// site than 127.0.0.1) or as http://127.0.0.1:<port> (the same site, another
// origin). Its pages carry no policy, as an attacker's would not.
import http from 'node:http';

export async function startOtherSite() {
  const pages = new Map();
  const server = http.createServer((req, res) => {
    const page = pages.get(new URL(req.url, 'http://x').pathname);
    if (!page) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': page.type || 'text/html; charset=utf-8' }).end(page.body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    crossSite: (p) => `http://localhost:${port}${p}`,
    sameSite: (p) => `http://127.0.0.1:${port}${p}`,
    page: (path, body, type) => pages.set(path, { body, type }),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// A page that posts `body` to `action` as soon as it loads, through an HTML
// form with the text/plain encoding: what a page of another site can send
// without asking first. The body is split so that the form's name=value
// encoding yields exactly `body`.
export function autoPostPage(action, body) {
  const eq = body.lastIndexOf('"') ; // the "=" goes into the last string
  const name = body.slice(0, eq);
  const value = body.slice(eq);
  const attr = (s) => s.replaceAll('&', '&amp;').replaceAll('"', '&quot;').replaceAll('<', '&lt;');
  return `<!doctype html><form method="post" enctype="text/plain" action="${attr(action)}">` +
    `<input type="hidden" name="${attr(name)}" value="${attr(value)}"></form>` +
    '<script>document.forms[0].submit()</script>';
}
