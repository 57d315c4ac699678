#!/usr/bin/env node
// Writes docs/host-protocol.md from protocol/host-protocol.json and from a
// real run: it starts the simulator and the bridge, calls every host method
// once, provokes the events and the reverse request, and quotes the frames
// exactly as they went over the pipes (long texts shortened).
//
//   generate-doc.js --bridge PATH --metasim PATH [--out FILE]
//
// Needs the compiled client (npm run build). Methods this build does not
// offer yet are called all the same; their example shows what the binary
// answers today.
'use strict';
const fs = require('fs');
const path = require('path');

const KIT = path.join(__dirname, '..');
const ROOT = path.join(KIT, '..', '..');
const { BridgeClient, MemoryDeviceStore } = require(path.join(KIT, 'dist', 'src'));
const { Simulator } = require(path.join(KIT, 'dist', 'test', 'support'));

function arg(name, dflt) {
  const i = process.argv.indexOf(name);
  return i === -1 ? dflt : process.argv[i + 1];
}
const desc = JSON.parse(fs.readFileSync(path.join(KIT, 'protocol', 'host-protocol.json'), 'utf8'));
const BUILD = path.join(ROOT, 'build', 'release');
const bridgePath = arg('--bridge', path.join(BUILD, 'corvane-bridge'));
process.env.CORVANE_METASIM = arg('--metasim', path.join(BUILD, 'tools', 'metasim', 'corvane-metasim'));
const outFile = arg('--out', path.join(ROOT, 'docs', 'host-protocol.md'));

const PNG = Buffer.from(
  '89504e470d0a1a0a0000000d4948445200000001000000010804000000b51c0c020000000b4944415478' +
    '9c6360f80f000102010042bebc680000000049454e44ae426082',
  'hex',
);
const FRIEND = 100000000000002;
const FRIEND_JID = `${FRIEND}@msgr`;
const THREAD = 5;

// ---- the run ---------------------------------------------------------------

const exchanges = new Map(); // method -> {request, response}
const eventLines = new Map(); // event type -> line
let reverse = null; // {request, response}
const byId = new Map();

function record(direction, line) {
  let f;
  try {
    f = JSON.parse(line);
  } catch {
    return;
  }
  if (direction === 'send') {
    if (f.method) byId.set(f.id, { method: f.method, request: line });
    else if (reverse && !reverse.response) reverse.response = line;
    return;
  }
  if (f.event) {
    if (!eventLines.has(f.event.type)) eventLines.set(f.event.type, line);
    return;
  }
  if (f.method === 'persistDeviceData') {
    if (!reverse) reverse = { request: line };
    return;
  }
  const req = byId.get(f.id);
  if (req && !exchanges.has(req.method)) exchanges.set(req.method, { request: req.request, response: line });
}

async function run() {
  const sim = await Simulator.start();
  const bridge = BridgeClient.start({ bridgePath, deviceStore: new MemoryDeviceStore(), trace: record });
  const quiet = (p) => p.then((v) => v, (e) => ({ failed: e }));
  const settle = (ms) => new Promise((r) => setTimeout(r, ms));
  const waitEvent = (type, ms = 10000, where) => quiet(bridge.waitForEvent(type, ms, where));
  try {
    await bridge.isConnected();
    const cfg = { ...sim.params, deviceDataMode: true, logLevel: 'warn' };
    delete cfg.e2eeMemoryOnly;
    await bridge.newClient(cfg);
    const ready = waitEvent('ready', 20000);
    await bridge.connect();
    await ready;

    const sent = await bridge.sendMessage({ threadId: THREAD, text: 'hello from the host' });
    const mid = sent.messageId;
    await quiet(bridge.sendReaction({ threadId: THREAD, messageId: mid, emoji: '\u{1F44D}' }));
    await quiet(bridge.editMessage({ messageId: mid, newText: 'hello again' }));
    await quiet(bridge.sendTypingIndicator({ threadId: THREAD, isTyping: true, isGroup: false, threadType: 1 }));
    await quiet(bridge.markRead({ threadId: THREAD, watermarkTs: 0 }));
    await quiet(bridge.fetchMessages({ threadId: THREAD, referenceTimestampMs: Date.now(), referenceMessageId: '' }));
    await sim.command(`seed ${THREAD} 5`);
    await quiet(
      bridge.readThreadHistory({
        threadId: THREAD,
        sinceMs: Date.now() - 3600 * 1000,
        maxMessages: 2,
        maxPages: 1,
        timeoutMs: 5000,
        includeMessages: true,
      }),
    );
    await quiet(bridge.unsendMessage({ messageId: mid }));

    // What others do arrives as events.
    const [pushed] = await sim.command(`message ${THREAD} hi, this is your friend`);
    const friendMid = pushed.split(' ')[1];
    await waitEvent('message');
    await sim.command(`edit ${friendMid} hi, this is your friend, edited`);
    await waitEvent('messageEdit');
    await sim.command(`react ${sent.messageId} \u2764`);
    await waitEvent('reaction');
    await sim.command(`read ${THREAD}`);
    await waitEvent('readReceipt');
    await sim.command(`typing ${THREAD} on`);
    await waitEvent('typing');
    await sim.command('thread 7 New friend');
    await waitEvent('threadInfo');
    await sim.command(`unsend ${friendMid}`);
    await waitEvent('messageUnsend');

    // The E2EE channel: registration persists device data through the host.
    const e2eeUp = waitEvent('e2eeConnected', 20000);
    await quiet(bridge.connectE2EE());
    await e2eeUp;
    await sim.command('e2ee text hello, encrypted');
    const e2eeText = await waitEvent('e2eeMessage');
    await sim.command('e2ee image 2048 a picture', 2);
    const e2eeImage = await waitEvent('e2eeMessage', 10000, (m) => (m.attachments || []).length > 0);
    if (e2eeText && e2eeText.id) await sim.command(`e2ee react ${e2eeText.id} \u{1F44D}`);
    await waitEvent('e2eeReaction', 5000);

    const peerMid = e2eeText && e2eeText.id ? e2eeText.id : 'mid';
    const r = await quiet(bridge.sendE2EEMessage({ chatJid: FRIEND_JID, text: 'hello, encrypted' }));
    const ownMid = r && r.messageId ? r.messageId : 'mid';
    await quiet(bridge.sendE2EEReaction({ chatJid: FRIEND_JID, messageId: peerMid, senderJid: FRIEND_JID, emoji: '\u{1F44D}' }));
    await quiet(bridge.editE2EEMessage({ chatJid: FRIEND_JID, messageId: ownMid, newText: 'hello, edited' }));
    await quiet(bridge.sendE2EETyping({ chatJid: FRIEND_JID, isTyping: true }));
    await quiet(bridge.unsendE2EEMessage({ chatJid: FRIEND_JID, messageId: ownMid }));
    await sim.command(`e2ee receipt read ${ownMid}`);
    await waitEvent('e2eeReceipt', 5000);
    await quiet(bridge.sendE2EEImage({ attemptId: 'attempt-1', chatJid: FRIEND_JID, data: PNG, caption: 'a pixel' }));
    const blob = Buffer.alloc(1024, 7);
    await quiet(bridge.sendE2EEVideo({ chatJid: FRIEND_JID, data: blob, mimeType: 'video/mp4', width: 320, height: 240, duration: 3 }));
    await quiet(bridge.sendE2EEAudio({ chatJid: FRIEND_JID, data: blob, mimeType: 'audio/ogg', duration: 2, ptt: true }));
    await quiet(bridge.sendE2EEDocument({ chatJid: FRIEND_JID, data: blob, filename: 'notes.txt', mimeType: 'text/plain' }));
    await quiet(bridge.sendE2EESticker({ chatJid: FRIEND_JID, data: blob, mimeType: 'image/webp', width: 64, height: 64 }));
    const att = e2eeImage && e2eeImage.attachments ? e2eeImage.attachments[0] : {};
    const b64 = (v) => (Buffer.isBuffer(v) ? v.toString('base64') : '');
    await quiet(
      bridge.downloadE2EEMedia({
        directPath: att.directPath || '',
        mediaKey: b64(att.mediaKey),
        mediaSha256: b64(att.mediaSha256),
        mediaEncSha256: b64(att.mediaEncSha256),
        mediaType: 'image',
        mimeType: att.mimeType || 'image/jpeg',
        fileSize: att.fileSize || 0,
      }),
    );

    // Regular media.
    const [url] = await sim.command('media doc.png 68');
    await quiet(bridge.downloadMedia({ url }));
    await quiet(bridge.downloadMediaBounded({ pointer: { kind: 'REGULAR', url }, maxBytes: 5242880 }));
    await quiet(bridge.sendImage({ threadId: THREAD, data: PNG, filename: 'pixel.png', caption: 'a pixel' }));
    await quiet(bridge.sendFile({ threadId: THREAD, data: Buffer.from('hello\n'), filename: 'hello.txt', mimeType: 'text/plain', caption: '' }));
    await quiet(bridge.diagnoseRegularMedia({ threadId: THREAD }));
    await quiet(bridge.diagnoseInboundMediaCapability({ threadId: THREAD, expectedSenderId: String(FRIEND) }));
    await quiet(bridge.diagnoseE2EEInboundMediaCapability({ expectedPeerId: String(FRIEND) }));

    // Connection events.
    await sim.command('e2ee drop');
    await waitEvent('disconnected', 5000);
    await sim.command('close 1011');
    await waitEvent('reconnected', 15000);
    await settle(200);
    await bridge.disconnect();
  } finally {
    await bridge.close();
    await sim.stop();
  }
}

// ---- the document ----------------------------------------------------------

// Shortens long texts so that an example stays readable; the frame is
// otherwise as it was.
function shorten(line) {
  let v;
  try {
    v = JSON.parse(line);
  } catch {
    return line;
  }
  const walk = (x, key) => {
    if (typeof x === 'string') {
      if (key === 'caPem') return '-----BEGIN CERTIFICATE-----\n...';
      // Device state holds private keys, even a simulator's throw-away ones.
      if (key === 'deviceData') return `... (${Buffer.byteLength(x)} bytes of device state)`;
      return x.length > 96 ? `${x.slice(0, 48)}... (${Buffer.byteLength(x)} bytes)` : x;
    }
    if (Array.isArray(x)) return x.length > 4 ? [...x.slice(0, 3).map((e) => walk(e)), `... (${x.length} items)`] : x.map((e) => walk(e));
    if (x && typeof x === 'object') {
      const o = {};
      for (const k of Object.keys(x)) o[k] = walk(x[k], k);
      return o;
    }
    return x;
  };
  return JSON.stringify(walk(v)).replace(/[<>&]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

function typeText(t) {
  if (typeof t === 'string') {
    if (t === 'null') return 'null';
    if (t === 'EmptyObject') return '`{}`';
    return desc.records[t] ? `[${t}](#record-${t.toLowerCase()})` : t;
  }
  if (t.list) return `list of ${typeText(t.list)}`;
  if (t.map) return `map from text to ${typeText(t.map)}`;
  if (t.nullable) return `${typeText(t.nullable)} or null`;
  if (t.oneOf) return t.oneOf.map(typeText).join(' or ');
  return `\`${JSON.stringify(t.const)}\``;
}

function memberTable(rec, input) {
  const rows = ['| Member | Type | | Meaning |', '|---|---|---|---|'];
  for (const m of rec.members) {
    const need = m.optional ? 'optional' : input ? (m.mayOmit ? 'may be left out' : 'required') : 'always written';
    rows.push(`| \`${m.name}\` | ${typeText(m.type)} | ${need} | ${(m.doc || '').replace(/\|/g, '\\|')} |`);
  }
  return rows.join('\n');
}

function example(lines) {
  return ['```', ...lines, '```'].join('\n');
}

function write() {
  const L = desc.limits;
  const out = [];
  const p = (...s) => out.push(...s);
  p(
    '# The host protocol',
    '',
    '<!-- Generated by scripts/gen-host-protocol-doc from clients/node/protocol/host-protocol.json and a run',
    '     against the simulator. Do not edit: change the description and regenerate. -->',
    '',
    'The bridge (`corvane-bridge`) is a child process of its host. The host writes requests on the',
    "bridge's standard input, one JSON object a line; the bridge writes responses, events and its own",
    'reverse requests on standard output, one JSON object a line, and JSON log lines on standard error.',
    'A process serves one account for its whole life and exits with status 0 when its input ends.',
    '',
    'Every example below is a frame quoted from a real run of this build against the local Meta',
    'simulator (`corvane-metasim`); texts longer than 96 characters are shortened. `>` is what the',
    'host wrote, `<` what the bridge wrote. The typed Node.js client in `clients/node` is generated',
    'from the same description and speaks all of this for you.',
    '',
    '## Frames',
    '',
    '| Frame | Direction | Shape |',
    '|---|---|---|',
    '| request | host to bridge | `{"id":N,"method":"name","traceId":"...","params":{...}}`: `id` an unsigned 64-bit integer other than 0, `method` exact and case-sensitive, `traceId` optional, `params` the method\'s record |',
    '| response | bridge to host | `{"id":N,"ok":true,"data":...}` or `{"id":N,"ok":false,"error":"CLASS"}`, exactly one per request |',
    '| event | bridge to host | `{"event":{"type":"...","data":...,"timestamp":MS}}` |',
    '| reverse request | bridge to host | `{"id":N,"method":"persistDeviceData","params":{"deviceData":"...","seq":N}}` |',
    '| reverse response | host to bridge | `{"id":N,"ok":true}` or `{"id":N,"ok":false,"error":"PERSISTENCE_UNAVAILABLE"}`, nothing else |',
    '',
    'A line with a member `method` is a request; any other object is a reverse response. Members of',
    'records come in the order given here; optional members are left out when empty (zero, false, empty',
    'text, empty list, null) and absent input members read as their zero value; unknown input members',
    'are ignored; a member of the wrong JSON type fails the request. `"params": null` reads as all zero',
    'values, while a missing `params` fails every method that reads parameters. Integers are 64-bit',
    '(exact: do not round them through floating point), bytes are padded standard Base64, and the bridge',
    'writes `<`, `>` and `&` inside strings as `\\u003c`, `\\u003e` and `\\u0026`.',
    '',
    'Requests run one at a time, in arrival order, on one worker. No order is promised between a',
    "request's response and the events it causes. A `traceId` of exactly 32 lower-case hexadecimal",
    'digits is logged with a failure of that request; any other value is left out of the log.',
    '',
    '## Limits',
    '',
    '| Limit | Value | Beyond it |',
    '|---|---|---|',
    `| line from the host | ${L.lineBytes} bytes (16 MiB), newline included | discarded unparsed; failure with id 0 and \`FRAME_TOO_LARGE\` |`,
    `| request queued | ${L.queueBudgetBytes} bytes (4 MiB), newline included | failure with the request's id, \`BRIDGE_ERROR\`; not run |`,
    `| queue | ${L.queueCapacity} requests waiting behind the one running | failure with the request's id, \`BRIDGE_ERROR\`; not run |`,
    '| frame from the bridge | 16 MiB | a response becomes `RESPONSE_TOO_LARGE`; an event is dropped |',
    `| events waiting for the host | ${L.eventQueueCapacity} | the channel that emits waits: a host that stops reading slows the bridge down instead of losing events |`,
    `| persistence acknowledgement | ${L.persistAckTimeoutMs} ms | persistence fails for the rest of the process |`,
    '',
    'So a host keeps at most 8 requests unanswered and each request line under 4 MiB.',
    '',
    '## Error classes',
    '',
    "A failure response carries only the class; the reason stays inside the bridge (the failure's log",
    'line on standard error carries `err_class`, `rpc` and `trace_id`, never the reason either).',
    '',
    '| Class | Meaning |',
    '|---|---|',
    ...desc.errorClasses.map((c) => `| \`${c.name}\` | ${c.doc} |`),
    '',
    'A failure with id 0 belongs to no request: a line that was too long, not JSON, not an object, a',
    'request without `id` or `method`, or a reverse response that was refused.',
    '',
    'Some outcomes are results, not failures: an unconfirmed send (`confirmed` false), a bounded',
    'download that did not fit (`ok` false with a `code`), every outcome of `sendE2EEImage` (a `kind`).',
    '',
    '## Start-up and shutdown',
    '',
    '1. Start the binary with no arguments; it reads no file, variable or option of its own.',
    '2. `newClient` first: until then every method but `isConnected` and `disconnect` fails. A second',
    '   `newClient` fails; the first client stays.',
    '3. `connect`, then wait for the `ready` event before sending (sends wait up to 10 s for the socket).',
    '4. `connectE2EE` when the account uses end-to-end encrypted chats.',
    '5. To stop, close standard input. The bridge refuses new clients, fails any persistence round',
    '   trip still waiting, cancels the session, answers every request it had already queued, closes the',
    '   client and exits with status 0. Kill it only if it has not exited after a grace period.',
    '',
    '`disconnect` ends the session (both channels) and waits until its work has drained; `connect` may',
    'follow. Events of a session that ended are never written.',
    '',
    '## `endpointOverride`',
    '',
    "`newClient` takes one member beyond the account's configuration, `endpointOverride`, which points",
    'the bridge at a local server that plays Meta, such as the simulator, whose first output line is a',
    '`newClient` params object with it. Every Meta host of the endpoint tables becomes `host` (host and',
    'port) and TLS is verified against `caPem` instead of the system store (host names are still',
    'checked). Media URLs keep their checks and are fetched from `host` with the same path and query.',
    'Both `host` and `caPem` must be non-empty. `syncTimeoutMs`, `mediaTimeoutMs` and',
    '`mercuryRetryStepMs` shorten waits for tests. Without `endpointOverride` nothing changes.',
    '',
    '## Methods',
    '',
  );
  const groups = [...new Set(desc.methods.map((m) => m.group))];
  p('| Method | Group | Parameters | Result |', '|---|---|---|---|');
  for (const m of desc.methods) {
    p(`| [\`${m.name}\`](#${m.name.toLowerCase()}) | ${m.group} | ${m.params ? typeText(m.params) : 'none'} | ${typeText(m.result)} |`);
  }
  p('');
  for (const g of groups) {
    p(`## ${g}`, '');
    for (const m of desc.methods.filter((x) => x.group === g)) {
      p(`### \`${m.name}\``, '', m.doc, '');
      if (m.logged) {
        p(
          m.logged.length
            ? `Logged at dispatch ("rpc: dispatch", info level) with \`rpc\` and ${m.logged.map((f) => `\`${f}\``).join(', ')}.`
            : 'Logged at dispatch ("rpc: dispatch", info level) with `rpc`.',
          '',
        );
      }
      if (m.params === null) {
        p('Parameters: none (any `params` is ignored).', '');
      } else {
        const rec = desc.records[m.params];
        p(`Parameters (\`${m.params}\`):`, '', rec.doc ? `${rec.doc}\n` : '', memberTable(rec, true), '');
      }
      if (m.result === 'EmptyObject') {
        p('Result: `{}`.', '');
      } else {
        const rec = desc.records[m.result];
        p(`Result (\`${m.result}\`):`, '', rec.doc ? `${rec.doc}\n` : '', memberTable(rec, false), '');
      }
      p(
        m.failures.length
          ? `Fails (\`BRIDGE_ERROR\` unless said) on: ${m.failures.join('; ')}.`
          : 'Fails: never with a class of its own; see the result.',
        '',
      );
      const ex = exchanges.get(m.name);
      if (ex) {
        const f = JSON.parse(ex.response);
        const today = f.ok === false ? ' (what this build answers; see the note above)' : '';
        p(`Example${today}:`, '', example([`> ${shorten(ex.request)}`, `< ${shorten(ex.response)}`]), '');
      } else {
        p('Example: not exercised in the generating run.', '');
      }
    }
  }
  const unanswered = desc.methods.filter((m) => {
    const ex = exchanges.get(m.name);
    return ex && JSON.parse(ex.response).ok === false;
  });
  if (unanswered.length) {
    // Placed before the methods by a marker below.
    out.splice(
      out.indexOf('## Methods') + 2,
      0,
      `Note: in the generating run ${unanswered.map((m) => `\`${m.name}\``).join(', ')} answered a failure ` +
        '(their examples show it): either this build does not offer them yet or the simulator refused them ' +
        'there. Their parameters and results are described as the protocol defines them.',
      '',
    );
  }

  p('## Events', '', '| `type` | `data` | When |', '|---|---|---|');
  for (const e of desc.events) p(`| [\`${e.type}\`](#event-${e.type.toLowerCase()}) | ${typeText(e.data)} | ${e.doc} |`);
  p('', 'Map-shaped payloads are written with their members in name order. `timestamp` is the Unix time in milliseconds of emission.', '');
  for (const e of desc.events) {
    p(`### Event: \`${e.type}\``, '', `${e.doc} Data: ${typeText(e.data)}.`, '');
    const line = eventLines.get(e.type);
    p(line ? example([`< ${shorten(line)}`]) : 'Not seen in the generating run.', '');
  }

  p(
    '## The reverse request `persistDeviceData`',
    '',
    'When the host keeps the E2EE device state (`deviceData` or `deviceDataMode` in `newClient`), the',
    "bridge treats a change of it as committed only once the host said it stored it. It writes a reverse",
    'request with its own id (1, 2, 3 ... for the process, independent of the host\'s ids) and waits up',
    `to ${L.persistAckTimeoutMs} ms for the answer. Reverse requests arrive among responses and events, also while`,
    'a request of the host is running (typically `connectE2EE` or an E2EE send).',
    '',
    '| Member of `params` | Type | Meaning |',
    '|---|---|---|',
    ...desc.reverse.params.map((m) => `| \`${m.name}\` | ${typeText(m.type)} | ${m.doc} |`),
    '',
    'The answer is strict: exactly the members `id`, `ok` and, only when `ok` is false, `error` with the',
    'text `PERSISTENCE_UNAVAILABLE`; no other member, none twice, nothing after the object. Answer only',
    "after the state is durable. Store `deviceData` and `seq` together and pass them back as `deviceData`",
    'and `deviceDataSeq` in the next `newClient`.',
    '',
    'A refusal (`ok` false), no answer in time, a cancelled change or end of input makes persistence',
    'fail for the rest of the process: every later change fails at once without a reverse request, and',
    'the request that caused the change fails. A late, duplicate, unknown or malformed answer is',
    'refused with a failure of id 0 and changes nothing else.',
    '',
  );
  if (reverse) {
    p('Example:', '', example([`< ${shorten(reverse.request)}`, `> ${shorten(reverse.response || '')}`]), '');
  }

  p('## Records', '');
  const shown = new Set(desc.methods.flatMap((m) => [m.params, m.result]));
  for (const [name, rec] of Object.entries(desc.records)) {
    if (name === 'EmptyObject') continue;
    const input = desc.methods.some((m) => m.params === name) || ['BrowserIdentity', 'ProxyConfig', 'EndpointOverride', 'BoundedMediaPointer'].includes(name);
    p(`<a id="record-${name.toLowerCase()}"></a>`, `#### \`${name}\``, '');
    if (shown.has(name)) {
      const users = desc.methods.filter((m) => m.params === name || m.result === name).map((m) => `\`${m.name}\``);
      p(`${input ? 'Parameters' : 'Result'} of ${users.join(', ')}.`, '');
    }
    p(rec.doc ? `${rec.doc}\n` : '', memberTable(rec, input), '');
  }
  fs.writeFileSync(outFile, out.join('\n').replace(/\n{3,}/g, '\n\n'));
}

run()
  .then(write)
  .catch((e) => {
    process.stderr.write(`generate-doc: ${e && e.stack ? e.stack : e}\n`);
    process.exit(1);
  });
