// Inventories for the tests: hosts in every state the view tells apart, in
// the inventory file's form (an object of host records by cert serial).

const MIN = 60 * 1000;

function iso(ms) {
  return new Date(ms).toISOString();
}

// One host. `o` sets what differs from an ordinary healthy online kiosk.
// Health figures that differ from host to host without being random.
function spread(serial, lo, hi, digits = 0) {
  let x = 2166136261; // FNV-1a
  for (const c of serial) x = Math.imul(x ^ c.charCodeAt(0), 16777619) >>> 0;
  return Number((lo + ((x % 1000) / 1000) * (hi - lo)).toFixed(digits));
}

export function host(serial, o = {}, now = Date.now()) {
  const seenAgo = o.seenAgoMin ?? 1;
  const h = {
    identity: { cert_serial: serial, hostnqn: `nqn.2026-06.internal.lab:host-${serial}`, starship_name: o.name ?? `kiosk-${serial.slice(-3)}` },
    binding: { asset_tag: o.asset ?? `KIOSK-${serial.slice(-4).toUpperCase()}`, location: o.location ?? 'Foyer' },
    enrolled: { approver: 'fixture', at: iso(now - 30 * 24 * 60 * MIN) },
    version: { image_version: o.version ?? '0.5.0', kernel: '6.1.0-lab' },
    health: {
      load_avg: o.load ?? spread(serial, 0.05, 1.6, 2), cpu_pct: o.cpu ?? spread(`c${serial}`, 2, 40),
      temp_c: o.temp ?? spread(`t${serial}`, 38, 62), mem_used_pct: o.mem ?? spread(`m${serial}`, 20, 70),
      tmpfs_used_pct: o.tmpfs ?? spread(`f${serial}`, 5, 60), nvme_root: 'ok', auth: 'up', kiosk_active: o.kiosk ?? true,
    },
    usage: { kiosk_url: 'http://boot.lab.internal/kiosk/', session_uptime: '3h 12m', display: '1920x1080' },
    desired: { updated_at: '0001-01-01T00:00:00Z' },
    first_seen: iso(now - 30 * 24 * 60 * MIN),
    last_seen: iso(now - seenAgo * MIN),
    online: o.online ?? true,
  };
  if (o.target !== undefined) h.desired.target_version = o.target;
  if (o.kioskURL) h.desired.kiosk_url = o.kioskURL;
  if (o.drain) h.desired.drain = true;
  if (o.rebootInMin !== undefined) h.desired.reboot_at = iso(now + o.rebootInMin * MIN);
  return h;
}

// Fourteen hosts on three versions in three places: some offline, some
// drifted (a target they do not run yet), two draining, one with a reboot
// planned, one that is hot and one whose kiosk is down.
export function smallFleet(now = Date.now()) {
  const rows = [
    ['k0001', { version: '0.5.0', target: '0.5.0', location: 'Foyer', name: 'kestrel-gate-11', seenAgoMin: 0.2 }],
    ['k0002', { version: '0.4.2', target: '0.5.0', location: 'Lab B', name: 'orion-lantern-42', seenAgoMin: 9, online: false }],
    ['k0003', { name: 'lyra-signal-12', version: '0.4.2', target: '0.5.0', location: 'Lab B', seenAgoMin: 2 }],
    ['k0004', { name: 'vega-harbor-31', version: '0.4.2', location: 'Hall 3', seenAgoMin: 3, cpu: 97, temp: 86, load: 5.1, mem: 64, tmpfs: 12 }],
    ['k0005', { name: 'nova-quartz-03', version: '0.4.2', target: '0.4.2', location: 'Hall 3', seenAgoMin: 4 }],
    ['k0006', { name: 'atlas-river-88', version: '0.4.2', location: 'Foyer', seenAgoMin: 60 * 26, online: false, kiosk: false }],
    ['k0007', { name: 'pulsar-delta-19', version: '0.5.0', target: '0.5.1', location: 'Foyer', seenAgoMin: 5, kioskURL: 'http://boot.lab.internal/menu/' }],
    ['k0008', { name: 'sirius-piano-46', version: '0.5.0', location: 'Lab B', seenAgoMin: 6, drain: true }],
    ['k0009', { name: 'rigel-orbit-27', version: '0.5.0', target: '0.5.0', location: 'Hall 3', seenAgoMin: 7, rebootInMin: 90 }],
    ['k0010', { name: 'deneb-castle-65', version: '0.5.0', location: 'Hall 3', seenAgoMin: 8, tmpfs: 95 }],
    ['k0011', { name: 'altair-lunar-09', version: '0.5.0', location: 'Foyer', seenAgoMin: 45, online: false }],
    ['k0012', { name: 'cygnus-amber-72', version: '0.5.1', target: '0.5.1', location: 'Lab B', seenAgoMin: 1.5 }],
    ['k0013', { name: 'draco-violet-38', version: '0.5.1', location: 'Foyer', seenAgoMin: 2.5, drain: true, target: '0.5.2' }],
    ['k0014', { name: 'hydra-nova-51', version: '0.5.1', location: 'Hall 3', seenAgoMin: 3.5 }],
  ];
  const out = {};
  for (const [s, o] of rows) out[s] = host(s, o, now);
  return out;
}

// `n` hosts for the scale checks, written as text directly: JSON.stringify
// of a 100,000-host object is slow and large in memory.
export function largeFleetText(n, now = Date.now()) {
  const versions = ['0.4.2', '0.5.0', '0.5.1'];
  const places = ['Foyer', 'Lab B', 'Hall 3', 'Gate 7', 'Atrium'];
  const parts = [];
  for (let i = 0; i < n; i++) {
    const serial = `s${String(i).padStart(7, '0')}`;
    const v = versions[i % 3];
    const o = {
      version: v, location: places[i % 5], online: i % 7 !== 0, seenAgoMin: (i % 1000) / 10 + 0.1,
      target: i % 4 === 0 ? '0.5.1' : undefined, name: `kiosk-${i}`,
    };
    parts.push(`${JSON.stringify(serial)}:${JSON.stringify(host(serial, o, now))}`);
  }
  return `{${parts.join(',\n')}}`;
}
