// A terminal chat against the local Meta simulator, in a few lines of host
// code. It starts the simulator and the bridge, connects, and then:
//
//   any text          is sent to the current thread (sendMessage)
//   /thread N         switches to thread N (5, the friend, by default)
//   /history          shows the thread's last hour (readThreadHistory)
//   /e2ee             connects the end-to-end encrypted channel
//   /sim COMMAND      runs a simulator command, e.g. /sim message 5 hi there
//   /quit             shuts both down
//
// Incoming messages, edits, reactions and typing are printed as they come.
//
//   node dist/examples/chat.js [--bridge PATH] [--metasim PATH] [--device FILE]
import { spawn } from 'child_process';
import * as path from 'path';
import * as readline from 'readline';
import { BridgeClient, BridgeError, ClientConfig, FileDeviceStore, Message } from '../src';

const ROOT = path.resolve(__dirname, '..', '..', '..', '..');
function option(name: string, fallback: string): string {
  const i = process.argv.indexOf(name);
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
}
const bridgePath = option('--bridge', path.join(ROOT, 'build', 'release', 'corvane-bridge'));
const simPath = option('--metasim', path.join(ROOT, 'build', 'release', 'tools', 'metasim', 'corvane-metasim'));
const deviceFile = option('--device', path.join(process.cwd(), 'chat-device.json'));

// The simulator prints the newClient params that point a bridge at it, then
// answers one line per command.
const sim = spawn(simPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const simLines = readline.createInterface({ input: sim.stdout! });
const firstLine = new Promise<string>((resolve) => simLines.once('line', resolve));

const names = new Map<number, string>([[100000000000002, 'friend']]);
let myId = 0;
let thread = 5;

function show(text: string): void {
  // Keep the prompt and what the user is typing below the new line.
  readline.clearLine(process.stdout, 0);
  readline.cursorTo(process.stdout, 0);
  console.log(text);
  prompt.prompt(true);
}

function who(id: number): string {
  return id === myId ? 'me' : names.get(id) ?? String(id);
}

function line(m: Message): string {
  const when = new Date(m.timestampMs).toLocaleTimeString();
  const extra = (m.attachments ?? []).map((a) => ` [${a.type}]`).join('');
  return `[${when}] #${m.threadId} ${who(m.senderId)}: ${m.text}${extra}`;
}

const prompt = readline.createInterface({ input: process.stdin, output: process.stdout });

async function main(): Promise<void> {
  const params = JSON.parse(await firstLine) as ClientConfig;
  simLines.on('line', (l) => show(`sim: ${l}`));

  // The device state is kept by this host, in a file replaced atomically.
  const bridge = BridgeClient.start({ bridgePath, deviceStore: new FileDeviceStore(deviceFile) });
  bridge.on('log', (r) => {
    if (r.level === 'error') show(`bridge log: ${r.message}`);
  });
  // Our own sends are shown when they are confirmed.
  bridge.onEvent('message', (m) => m.senderId !== myId && show(line(m)));
  bridge.onEvent('e2eeMessage', (m) => show(`[e2ee] ${who(m.senderId)}: ${m.text}`));
  bridge.onEvent('messageEdit', (e) => show(`${e.messageId} edited: ${e.newText}`));
  bridge.onEvent('messageUnsend', (e) => show(`${e.messageId} unsent`));
  bridge.onEvent('reaction', (r) => show(`${who(r.actorId)} reacted ${r.reaction || '(removed)'} to ${r.messageId}`));
  bridge.onEvent('typing', (t) => show(`${who(t.senderId)} ${t.isTyping ? 'is typing...' : 'stopped typing'}`));
  bridge.onEvent('threadInfo', (t) => show(`thread #${t.id}: ${t.name}`));
  bridge.onEvent('error', (e) => show(`connection: ${e.message}${e.code ? ' (gave up)' : ', reconnecting'}`));
  bridge.onEvent('reconnected', () => show('reconnected'));

  const { endpointOverride, cookies, platform } = params;
  await bridge.newClient({ cookies, platform, endpointOverride, deviceDataMode: true, logLevel: 'warn' });
  const ready = bridge.waitForEvent('ready', 20000);
  const { user } = await bridge.connect();
  myId = user.id;
  await ready;
  show(`connected as ${user.name}; writing to thread #${thread} (/quit to leave)`);

  prompt.on('line', (input) => {
    run(bridge, input.trim()).catch((e: unknown) => {
      show(e instanceof BridgeError ? `${e.method} failed: ${e.errorClass}` : `error: ${String(e)}`);
    });
  });
  prompt.on('close', () => void stop(bridge));
}

async function run(bridge: BridgeClient, input: string): Promise<void> {
  if (input === '') return prompt.prompt();
  const [cmd, ...rest] = input.split(' ');
  const arg = rest.join(' ');
  switch (cmd) {
    case '/quit':
      return prompt.close();
    case '/thread':
      thread = Number(arg) || thread;
      return show(`writing to thread #${thread}`);
    case '/sim':
      sim.stdin!.write(arg + '\n');
      return;
    case '/e2ee':
      await bridge.connectE2EE();
      return show('end-to-end encrypted channel connected');
    case '/history': {
      const h = await bridge.readThreadHistory({
        threadId: thread,
        sinceMs: Date.now() - 3600 * 1000,
        maxMessages: 50,
        maxPages: 3,
        timeoutMs: 5000,
        includeMessages: true,
      });
      h.messages.forEach((m) => show(line(m)));
      return show(`(${h.coverage.messageCount} messages, stopped: ${h.coverage.stop})`);
    }
    default: {
      const r = await bridge.sendMessage({ threadId: thread, text: input });
      const when = new Date(r.timestampMs).toLocaleTimeString();
      show(`[${when}] #${thread} me: ${input}${r.confirmed ? '' : ' (not confirmed yet)'}`);
    }
  }
}

let stopping = false;
async function stop(bridge: BridgeClient): Promise<void> {
  if (stopping) return;
  stopping = true;
  const { code } = await bridge.close();
  sim.stdin!.end('quit\n');
  console.log(`\nbridge exited with ${code}`);
  process.stdin.destroy(); // a terminal or pipe left open would keep us running
}

main().catch((e: unknown) => {
  console.error(`chat: ${e instanceof Error ? e.message : String(e)}`);
  sim.kill();
  process.exitCode = 1;
});
