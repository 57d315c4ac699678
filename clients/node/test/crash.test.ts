// A bridge that dies in the middle of a request: every pending and queued
// call rejects, the iterator ends, nothing hangs.
import { strict as assert } from 'assert';
import { test } from 'node:test';
import { BridgeEvent, ClientError, DeviceDataStore } from '../src';
import { startBridge, simulatorForFile, within } from './support';

const simulator = simulatorForFile();

test('a bridge that crashes mid-request rejects every pending call', { timeout: 60000 }, async () => {
  // The store never answers: connectE2EE stays in the middle of its
  // persistence round trip, and we kill the bridge right then.
  let saving!: () => void;
  const inSave = new Promise<void>((resolve) => (saving = resolve));
  const stuck: DeviceDataStore = {
    load: async () => null,
    save: () => {
      saving();
      return new Promise<void>(() => undefined);
    },
  };
  const bridge = startBridge({ deviceStore: stuck, persistTimeoutMs: 60000 });
  await bridge.newClient(simulator().config({ deviceDataMode: true, e2eeMemoryOnly: undefined }));
  const ready = bridge.waitForEvent('ready', 20000);
  await bridge.connect();
  await ready;

  const iter = bridge.events();
  const drained = (async () => {
    const got: BridgeEvent[] = [];
    for await (const e of iter) got.push(e);
    return got;
  })();
  const e2ee = bridge.connectE2EE();
  await within(inSave, 20000, 'persistDeviceData');
  // Queued behind connectE2EE on the bridge's single worker.
  const queued = [bridge.isConnected(), bridge.sendMessage({ threadId: 5, text: 'never answered' })];

  assert.ok(bridge.pid);
  process.kill(bridge.pid, 'SIGKILL');

  for (const p of [e2ee, ...queued] as Array<Promise<unknown>>) {
    await assert.rejects(
      within(p, 10000, 'pending call'),
      (e: unknown) => e instanceof ClientError && e.code === 'BRIDGE_EXITED',
    );
  }
  const exit = await within(bridge.exited, 10000, 'exit');
  assert.equal(exit.signal, 'SIGKILL');
  await within(drained, 10000, 'event iterator end');
  await assert.rejects(bridge.isConnected(), (e: unknown) => e instanceof ClientError && e.code === 'CLOSED');
  assert.deepEqual(await bridge.close(), exit);
});

test('a bridge that cannot be started fails its calls', { timeout: 20000 }, async () => {
  const bridge = startBridge({ bridgePath: '/nonexistent/corvane-bridge' });
  await assert.rejects(
    within(bridge.isConnected(), 10000, 'call'),
    (e: unknown) => e instanceof ClientError && (e.code === 'SPAWN_FAILED' || e.code === 'CLOSED'),
  );
  await within(bridge.exited, 10000, 'exit');
});
