// Certificates for the mutual-TLS tests, made by the developers' own
// scripts/dev-pki.sh: an admin CA, a server certificate for 127.0.0.1 and
// one client certificate (with its PKCS#12 file) per administrator.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { repoRoot, tempDir } from './paths.mjs';

export const CA_CN = 'korvane dev admin CA';

export function makePKI(admins) {
  const dir = tempDir('pki');
  const out = { dir, ca: path.join(dir, 'ca.crt'), cert: path.join(dir, 'server.crt'), key: path.join(dir, 'server.key'), admins: {} };
  for (const cn of admins) {
    execFileSync('bash', [path.join(repoRoot, 'scripts/dev-pki.sh'), cn, dir], { stdio: 'ignore' });
    out.admins[cn] = {
      cert: path.join(dir, `admin-${cn}.crt`),
      key: path.join(dir, `admin-${cn}.key`),
      p12: path.join(dir, `admin-${cn}.p12`),
    };
  }
  return out;
}
