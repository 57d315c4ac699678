// The example chat host, driven through its terminal: it connects, sends,
// shows an inbound message and leaves cleanly.
import { strict as assert } from 'assert';
import { spawn } from 'child_process';
import * as path from 'path';
import { test } from 'node:test';
import { BRIDGE, METASIM, tempDir, within } from './support';

test('the example chat sends, receives and exits cleanly', { timeout: 60000 }, async () => {
  const dir = tempDir();
  const chat = spawn(
    process.execPath,
    [path.join(__dirname, '..', 'examples', 'chat.js'), '--bridge', BRIDGE, '--metasim', METASIM, '--device', path.join(dir, 'd.json')],
    { stdio: ['pipe', 'pipe', 'pipe'] },
  );
  let out = '';
  const waiters: Array<() => void> = [];
  chat.stdout!.on('data', (c: Buffer) => {
    out += c.toString();
    waiters.splice(0).forEach((w) => w());
  });
  chat.stderr!.on('data', (c: Buffer) => (out += c.toString()));
  const exited = new Promise<number | null>((resolve) => chat.on('exit', (code) => resolve(code)));
  const see = (re: RegExp, what: string) =>
    within(
      new Promise<void>((resolve) => {
        const check = () => (re.test(out) ? resolve() : waiters.push(check));
        check();
      }),
      20000,
      `${what}; output so far:\n${out}`,
    );
  try {
    await see(/connected as Fiona Example/, 'connected');
    chat.stdin!.write('hello from the example\n');
    await see(/#5 me: hello from the example/, 'own message echoed');
    chat.stdin!.write('/sim message 5 hi from the simulator\n');
    await see(/#5 friend: hi from the simulator/, 'inbound message');
    chat.stdin!.write('/history\n');
    await see(/stopped: /, 'history');
    chat.stdin!.write('/quit\n');
    assert.equal(await within(exited, 20000, 'exit'), 0);
    assert.match(out, /bridge exited with 0/);
  } finally {
    if (chat.exitCode === null) chat.kill('SIGKILL');
  }
});
