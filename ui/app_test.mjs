// Unit tests of the page's pure functions: node --test ui/
// Dates are checked in a fixed zone, so set it before anything reads the clock.
process.env.TZ = 'Europe/Rome';

import { test } from 'node:test';
import assert from 'node:assert/strict';

// The pure functions live in text.js; the bridge's answer helpers in bridge.js.
const app = { ...await import('./text.js'), ...await import('./bridge.js') };

// One table of cases for the page's titles and the engine side's summaries
// (ml-desktop/commands/title_test.cc), which must title every note alike.
test('titles', async () => {
  const { readFile } = await import('node:fs/promises');
  const cases = JSON.parse(await readFile(new URL('./title_cases.json', import.meta.url), 'utf8'));
  assert.ok(cases.length > 20);
  for (const [payload, title] of cases) assert.equal(app.noteTitle(payload), title, JSON.stringify(payload));
  assert.equal(app.TITLE_STOP_WORDS.size, 143);
});

test('note count and previews', () => {
  assert.equal(app.noteCountText(0), '0 notes');
  assert.equal(app.noteCountText(1), '1 note');
  assert.equal(app.noteCountText(2), '2 notes');
  assert.equal(app.previewText(''), '(empty)');
  assert.equal(app.previewText(undefined), '(empty)');
  assert.equal(app.previewText('a\nb\n\nc'), 'a b  c');
  const long = 'line one\n' + 'x'.repeat(200);
  assert.equal(app.previewText(long), ('line one ' + 'x'.repeat(200)).slice(0, 80));
  // A character outside the basic plane counts once and is never cut in half.
  assert.equal(app.previewText('😀'.repeat(100)), '😀'.repeat(80));
});

test('dates are local and zero-padded', () => {
  const ms = Date.UTC(2024, 2, 5, 6, 8, 9);  // 07:08:09 in Rome (UTC+1)
  assert.equal(app.formatDateShort(ms), '2024-03-05 07:08');
  assert.equal(app.formatDateLong(ms), '2024-03-05 07:08:09');
  const summer = Date.UTC(2023, 6, 31, 22, 0, 0);  // past midnight in Rome (UTC+2)
  assert.equal(app.formatDateShort(summer), '2023-08-01 00:00');
  assert.equal(app.utcDate(new Date(summer)), '2023-07-31');
});

test('location text', () => {
  const linux = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
  const cases = [
    ['mynotes', linux, true, '~/.local/share/local.marrowlark/mynotes.ml'],
    ['', linux, true, '~/.local/share/local.marrowlark/mynotes.ml'],
    ['work', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/120', true, '%APPDATA%\\local.marrowlark\\work.ml'],
    ['work', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', true,
      '~/Library/Application Support/local.marrowlark/work.ml'],
    ['work', 'Mozilla/5.0 (Linux; Android 14)', true, '/data/data/local.marrowlark/files/work.ml'],
    ['work', 'Mozilla/5.0 (iPad; CPU OS 17_0)', false, 'Documents/work.ml'],
    ['work', linux, false, 'Browser storage (OPFS): ml-work.json'],
    ['work', 'Mozilla/5.0 (Windows NT 10.0)', false, 'Browser storage (OPFS): ml-work.json'],
    // The file that is really opened: blanks around the name go, other characters are dropped.
    ['  work  ', linux, true, '~/.local/share/local.marrowlark/work.ml'],
    ['   ', linux, true, '~/.local/share/local.marrowlark/mynotes.ml'],
    ['日記', linux, true, '~/.local/share/local.marrowlark/default.ml'],
    ['My Notes!', linux, true, '~/.local/share/local.marrowlark/MyNotes.ml'],
    ['../x', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/120', true, '%APPDATA%\\local.marrowlark\\x.ml'],
  ];
  for (const [name, ua, bridge, text] of cases) assert.equal(app.locationText(name, ua, bridge), text);
});

test('the location shows the data folder the program states, under the home folder as ~', () => {
  const linux = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15';
  const cases = [
    ['work', '/mnt/disk/local.marrowlark', '/home/u', '/mnt/disk/local.marrowlark/work.ml'],
    ['work', '/home/u/.local/share/local.marrowlark', '/home/u', '~/.local/share/local.marrowlark/work.ml'],
    ['My Notes!', '/home/u/data/local.marrowlark', '/home/u/', '~/data/local.marrowlark/MyNotes.ml'],
    ['', '/home/user2/local.marrowlark', '/home/u', '/home/user2/local.marrowlark/mynotes.ml'],
    ['work', '/srv/local.marrowlark', '', '/srv/local.marrowlark/work.ml'],
    ['work', '/srv/local.marrowlark', '/', '/srv/local.marrowlark/work.ml'],
    ['work', '', '/home/u', '~/.local/share/local.marrowlark/work.ml'],  // a bridge that does not say
  ];
  for (const [name, dataDir, homeDir, text] of cases) {
    assert.equal(app.locationText(name, linux, true, { dataDir, homeDir }), text, `${dataDir} ${homeDir}`);
  }
  assert.equal(app.locationText('work', linux, false, { dataDir: '/srv/x' }), 'Browser storage (OPFS): ml-work.json');
});

test('the passphrase is asked twice for a name without a database or with an empty one', () => {
  const cases = [
    [{ exists: false, empty: true }, 'A new database: type its passphrase again.'],
    [{ exists: true, empty: true }, 'An empty database: type its passphrase again.'],
    [{ exists: true, empty: false }, ''],
    [null, 'A new database: type its passphrase again.'],  // no answer: asking twice is the safe side
  ];
  for (const [status, reason] of cases) assert.equal(app.confirmReason(status), reason, JSON.stringify(status));
});

test('database names map to file names as the program maps them', () => {
  // The same table as the command layer's own test (OpenDbSanitisesTheName), and more.
  const cases = [
    ['My Notes!', 'MyNotes'], ['../../x', 'x'], ['\u00e9t\u00e9', 't'], ['', 'default'],
    ['...', 'default'], ['a-b_C9', 'a-b_C9'], ['C:\\x/y', 'Cxy'],
    ['日記', 'default'], ['日記2', '2'], ['Ünïcödé', 'ncd'], ['😀a', 'a'], ['tab\there', 'tabhere'],
    ['\u0130stanbul', 'stanbul'],  // no case folding of letters outside ASCII
    ['aux', 'aux~'], ['Con', 'Con~'], ['n.u.l', 'nul~'], ['LPT9', 'LPT9~'], ['com0', 'com0~'], ['aux~', 'aux~'],
    ['com10', 'com10'], ['auxiliary', 'auxiliary'], ['nul-', 'nul-'], ['_aux', '_aux'], ['prn.txt', 'prntxt'],
  ];
  for (const [name, file] of cases) assert.equal(app.sanitizeDbName(name), file, JSON.stringify(name));

  // The note appears only when the typed name is not the file's name.
  assert.equal(app.dbNameNote('mynotes'), '');
  assert.equal(app.dbNameNote('  work '), '');
  assert.equal(app.dbNameNote(''), '');
  assert.equal(app.dbNameNote('   '), '');
  assert.equal(app.dbNameNote('日記'), 'This name opens the file default.ml: a name keeps only the letters a–z and A–Z, ' +
    'digits, "-" and "_", so names that differ only in other characters share one file.');
  assert.match(app.dbNameNote('My Notes'), /^This name opens the file MyNotes\.ml: /);
  assert.equal(app.dbNameNote('aux'), 'This name opens the file aux~.ml: Windows keeps the name aux for a device.');
  assert.match(app.dbNameNote('a.u.x'), /^This name opens the file aux~\.ml: a name keeps only /);
});

test('owner code generation is uniform over the alphabet and rejects biased bytes', () => {
  for (let i = 0; i < 200; i++) {
    const code = app.generateOwnerCode();
    assert.match(code, /^[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{4}(-[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{4}){3}$/);
    assert.ok(app.isValidOwnerCode(code));
  }
  // A fixed byte stream: every byte maps to alphabet[byte % 32].
  const bytes = Array.from({ length: 16 }, (_, i) => i * 16 + 3);
  const code = app.generateOwnerCode((a) => { a.fill(0); bytes.forEach((b, i) => { a[i] = b; }); return a; });
  const expect = bytes.map((b) => app.OWNER_ALPHABET[b % 32]).join('');
  assert.equal(code.replace(/-/g, ''), expect);
  // Counts over many draws stay close to even.
  const counts = new Map();
  for (let i = 0; i < 2000; i++) {
    for (const c of app.generateOwnerCode().replace(/-/g, '')) counts.set(c, (counts.get(c) || 0) + 1);
  }
  assert.equal(counts.size, 32);
  for (const n of counts.values()) assert.ok(n > 700 && n < 1300, `count ${n}`);
});

test('owner code validity', () => {
  const cases = [
    ['ABCD-EFGH-JKLM-NPQR', true],
    ['AB0D-EFGH-1KLM-NPQR', true],   // 0, 1, I and O are never drawn but a stored one is valid
    ['ABCD-EFGH-JKLM-NPQ', false],
    ['abcd-efgh-jklm-npqr', false],
    ['ABCDEFGHJKLMNPQR', false],
    ['ABCD-EFGH-JKLM-NPQR ', false],
    ['ABCD_EFGH_JKLM_NPQR', false],
    ['', false],
    [null, false],
  ];
  for (const [value, valid] of cases) assert.equal(app.isValidOwnerCode(value), valid, String(value));
});

test('owner short', () => {
  const code = 'K7QM-2XRP-9HTD-WB4N';
  const short = app.ownerShort(code);
  assert.match(short, /^[0-9a-f]{8}$/);
  assert.equal(app.ownerShort('K7QM2XRP9HTDWB4N'), short, 'hyphens are left out');
  assert.notEqual(app.ownerShort(code.toLowerCase()), short, 'lower case is another code');
  assert.notEqual(app.ownerShort('K7QM-2XRP-9HTD-WB4P'), short);
  assert.equal(app.ownerShort(''), '00000000');
  // The rolling hash by hand, with the multiplier recovered from two one-unit inputs.
  const m = (parseInt(app.ownerShort('AA'), 16) - 65) / 65;
  assert.ok(Number.isInteger(m) && m > 1);
  let h = 0n;
  for (const ch of 'K7QM2XRP9HTDWB4N') h = (h * BigInt(m) + BigInt(ch.charCodeAt(0))) & 0xffffffffn;
  assert.equal(short, h.toString(16).padStart(8, '0'));
});

test('owner-code file', () => {
  const code = 'K7QM-2XRP-9HTD-WB4N';
  const text = app.ownerCodeFileText(code, '2024-03-05');
  assert.deepEqual(text.split('\n'), [
    'MARROWLARK — OWNER CODE',
    '================================',
    '',
    'Owner code:    K7QM-2XRP-9HTD-WB4N',
    `Owner short:   ${app.ownerShort(code)}`,
    'Generated:     2024-03-05',
    '',
    'Conserva questo file in un posto sicuro.',
  ]);
  assert.ok(!text.endsWith('\n'));
  assert.equal(app.ownerCodeFileName(code), 'marrowlark-owner-code-K7QM-2XRP-9HTD-WB4N.txt');
});

test('backup texts: header, body, version-2 form and import kinds', () => {
  const header = app.buildBackupHeader('2024-03-05');
  assert.equal(Buffer.from(header, 'base64').toString('utf8'),
    '{"title":"marrowlark export","app":"0.1.0","date":"2024-03-05","count":0}');
  assert.deepEqual(app.parseBackupHeader(header),
    { title: 'marrowlark export', app: '0.1.0', date: '2024-03-05', count: 0 });
  for (const bad of ['!!!!', Buffer.from('[1,2]').toString('base64'), Buffer.from('null').toString('base64'),
    Buffer.from([0xff, 0xfe]).toString('base64'), '']) {
    assert.deepEqual(app.parseBackupHeader(bad), {});
  }
  assert.equal(app.previewLine(app.parseBackupHeader(header)), 'Anteprima: File: marrowlark export | 2024-03-05');
  // A crafted header far longer than any this page writes is not decoded.
  const long = Buffer.from(JSON.stringify({ title: 'x'.repeat(2000), date: 'd' })).toString('base64');
  assert.deepEqual(app.parseBackupHeader(long), {});
  const fits = Buffer.from(JSON.stringify({ title: 't'.repeat(700) })).toString('base64');
  assert.ok(fits.length <= app.BACKUP_HEADER_MAX_CHARS);
  assert.equal(app.parseBackupHeader(fits).title.length, 700);
  assert.deepEqual(app.parseBackupHeader(null), {});
  assert.equal(app.previewLine({}), 'Anteprima: File: ? | ?');

  assert.equal(app.backupBody('ML-ENCRYPTED:QUJD'), 'QUJD');
  assert.equal(app.backupBody('ML-ENCRYPTED:QUJD\n'), 'QUJD');
  assert.equal(app.backupBody('ML-ENCRYPTED:QU\nJD'), 'ML-ENCRYPTED:QU\nJD');
  assert.equal(app.backupBody('QUJD'), 'QUJD');

  const v2 = app.composeBackupV2('0123abcd', header, 'QUJD');
  assert.equal(v2, `ML-ENCRYPTED:2:0123abcd:${header}:QUJD`);
  assert.deepEqual(app.parseBackupV2(v2), { short: '0123abcd', header, body: 'QUJD' });
  assert.deepEqual(app.parseBackupV2('ML-ENCRYPTED:2:0123abcd:aGk=:line\nbreak'),
    { short: '0123abcd', header: 'aGk=', body: 'line\nbreak' });

  const kinds = [
    [v2, 'v2'],
    ['ML-ENCRYPTED:QUJD', 'v1'],
    ['ML-ENCRYPTED:2:0123ABCD:aGk=:QUJD', 'v1'],  // upper-case owner short
    ['ML-ENCRYPTED:2:0123abc:aGk=:QUJD', 'v1'],   // seven digits
    ['ML-ENCRYPTED:2:0123abcd::QUJD', 'v1'],      // empty header
    ['ML-ENCRYPTED:2:0123abcd:aGk=:', 'v1'],      // empty body
    ['ML-ENCRYPTED:2:0123abcd:a-k=:QUJD', 'v1'],  // not Base64
    ['{"format":"marrowlark-export"}', 'json'],
    [' ML-ENCRYPTED:QUJD', 'json'],
  ];
  for (const [text, kind] of kinds) assert.equal(app.importKind(text), kind, text);

  assert.equal(app.strangerQuestion('11111111', '22222222'),
    'File di un altro owner.\n\nFile owner: 11111111\nYour owner: 22222222\n\n' +
    'Inserisci il codice owner condiviso dal proprietario:');
});

test('a changed note is patched into the list in id order', () => {
  const ids = (notes) => notes.map((n) => `${n.id}${n.title}`).join(' ');
  const cases = [
    // list before, summary -> list after
    [[], { id: 5, title: 'a' }, '5a'],
    [[{ id: 2, title: 'x' }, { id: 9, title: 'y' }], { id: 9, title: 'z' }, '2x 9z'],
    [[{ id: 2, title: 'x' }, { id: 9, title: 'y' }], { id: 2, title: 'w' }, '2w 9y'],
    [[{ id: 2, title: 'x' }, { id: 9, title: 'y' }], { id: 4, title: 'n' }, '2x 4n 9y'],
    [[{ id: 2, title: 'x' }, { id: 9, title: 'y' }], { id: 1, title: 'n' }, '1n 2x 9y'],
    [[{ id: 2, title: 'x' }, { id: 9, title: 'y' }], { id: 10, title: 'n' }, '2x 9y 10n'],
  ];
  for (const [before, summary, after] of cases) {
    const notes = before.slice();
    app.placeSummary(notes, summary);
    assert.equal(ids(notes), after, JSON.stringify(summary));
  }
  const notes = [{ id: 1, title: 'a' }, { id: 3, title: 'b' }];
  app.removeSummary(notes, 3);
  app.removeSummary(notes, 7);
  assert.equal(ids(notes), '1a');
});

test('export size in KB', () => {
  for (const [bytes, kb] of [[0, 0], [511, 0], [512, 1], [1535, 1], [1536, 2], [67108864, 65536]]) {
    assert.equal(app.sizeKb(bytes), kb, String(bytes));
  }
});

test('the status line text is clipped without splitting a character', () => {
  const max = app.STATUS_MAX_CHARS;
  const cases = [
    ['short', 'short'],
    ['x'.repeat(max), 'x'.repeat(max)],
    ['x'.repeat(max + 1), `${'x'.repeat(max - 1)}…`],
    ['😀'.repeat(max), '😀'.repeat(max)],              // 2 units each, yet it fits
    ['😀'.repeat(max + 1), `${'😀'.repeat(max - 1)}…`],
    [`${'x'.repeat(max - 2)}😀😀`, `${'x'.repeat(max - 2)}😀😀`],
    [`${'x'.repeat(max - 2)}😀😀y`, `${'x'.repeat(max - 2)}😀…`],
  ];
  for (const [text, shown] of cases) assert.equal(app.clipText(text), shown, `${text.length} units`);
  assert.equal(app.clipText('x'.repeat(30_000_000)).length, max);
  assert.equal(app.clipText('abcdef', 3), 'ab…');
});

test('chart history and geometry', () => {
  const history = [[], [], [], []];
  for (let i = 0; i < 65; i++) app.pushHistory(history, [i, 2 * i, 0, 1]);
  assert.equal(history[0].length, 60);
  assert.equal(history[0][0], 5, 'the oldest points scroll out');
  assert.equal(history[1][59], 128);

  // One point per series: no lines, but grid and legend.
  let g = app.chartGeometry([[3], [1], [0], [0]], 300, 80);
  assert.deepEqual(g.plot, { x: 4, y: 4, width: 292, height: 60 });
  assert.deepEqual(g.grid, [4, 24, 44, 64]);
  assert.ok(g.lines.every((l) => l.points.length === 0));
  assert.deepEqual(g.legend.map((l) => [l.label, l.color, l.square, l.text]), [
    ['Pages', '#ff3b30', [4, 70, 6, 6], [13, 76]],
    ['Records', '#00c853', [64, 70, 6, 6], [73, 76]],
    ['Terms', '#ffaa00', [124, 70, 6, 6], [133, 76]],
    ['KB', '#2979ff', [184, 70, 6, 6], [193, 76]],
  ]);

  // Shared scale, at least 1; x grows by plot width / 59 per point.
  g = app.chartGeometry([[0, 10], [5, 5], [0, 0], [20, 0]], 300, 80);
  assert.equal(g.top, 20);
  assert.deepEqual(g.lines[0].points, [[4, 64], [4 + 292 / 59, 34]]);
  assert.deepEqual(g.lines[3].points, [[4, 4], [4 + 292 / 59, 64]]);
  g = app.chartGeometry([[0, 0], [0, 0], [0, 0], [0, 0]], 300, 80);
  assert.equal(g.top, 1);
  assert.deepEqual(g.lines[1].points, [[4, 64], [4 + 292 / 59, 64]]);
  const full = app.chartGeometry([Array(60).fill(1), [], [], []], 500, 80);
  assert.equal(full.lines[0].points[59][0], 4 + 492);
});

test('long lists keep only the items in view, with some either side', () => {
  const cases = [
    // count, scrollTop, viewHeight, pitch, overscan -> [from, to)
    [10000, 0, 560, 56, 12, [0, 22]],
    [10000, 5600, 560, 56, 12, [88, 122]],
    [10000, 5628, 560, 56, 12, [88, 123]],       // half an item scrolled: one more at the bottom
    [10000, 10000 * 56 - 560, 560, 56, 12, [9978, 10000]],
    [10000, 10000 * 56, 560, 56, 12, [9988, 10000]],  // past the end stays inside
    [5, 0, 560, 56, 12, [0, 5]],
    [0, 0, 560, 56, 12, [0, 0]],
    [10000, -40, 560, 56, 0, [0, 10]],           // rubber-band scrolling above the top
    [10000, 0, 0, 56, 3, [0, 3]],
  ];
  for (const [count, top, view, pitch, over, range] of cases) {
    assert.deepEqual(app.visibleRange(count, top, view, pitch, over), range, JSON.stringify([count, top, view]));
  }
});

test('the bridge missing fails every call at once', async () => {
  await assert.rejects(app.invoke('list', { collection: 'notes' }), (e) => {
    assert.match(app.errorText(e), /bridge is not available/);
    return true;
  });
  assert.equal(app.errorText('plain message'), 'plain message');
  assert.equal(app.errorText(new Error('boom')), 'boom');
  assert.equal(app.pickedPath('/tmp/a'), '/tmp/a');
  assert.equal(app.pickedPath({ path: '/tmp/b' }), '/tmp/b');
  assert.equal(app.pickedPath(['/tmp/c']), '/tmp/c');
  assert.equal(app.pickedPath(null), null);
  assert.equal(app.pickedPath(''), null);
});
