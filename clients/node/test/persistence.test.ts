// The persistDeviceData reverse request through the real bridge: device
// data kept by the host survives a restart, and a store that fails makes
// the bridge stop persisting.
import { strict as assert } from 'assert';
import * as fs from 'fs';
import * as path from 'path';
import { test } from 'node:test';
import { BridgeError, DeviceDataStore, FileDeviceStore } from '../src';
import { startBridge, tempDir, simulatorForFile, within } from './support';

const simulator = simulatorForFile();

async function connectedBridge(store: DeviceDataStore) {
  const bridge = startBridge({ deviceStore: store });
  // The simulator's params ask for a fresh in-memory device; here the host keeps it.
  await bridge.newClient(simulator().config({ deviceDataMode: true, e2eeMemoryOnly: undefined }));
  const ready = bridge.waitForEvent('ready', 20000);
  await bridge.connect();
  await ready;
  return bridge;
}

test('device data round trip across a restart', { timeout: 120000 }, async () => {
  const dir = tempDir();
  const file = path.join(dir, 'device.json');
  const store = new FileDeviceStore(file);
  const persisted: bigint[] = [];

  const first = await connectedBridge(store);
  first.on('persisted', (seq) => persisted.push(seq));
  try {
    await first.connectE2EE();
    assert.equal((await first.isConnected()).e2eeConnected, true);
  } finally {
    assert.equal((await within(first.close(), 20000, 'first bridge exit')).code, 0);
  }
  assert.ok(persisted.length >= 1, 'the registration was persisted through the host');
  const stored = await new FileDeviceStore(file).load();
  assert.ok(stored);
  assert.equal(stored.seq, persisted[persisted.length - 1]);
  assert.equal((fs.statSync(file).mode & 0o777).toString(8), '600');
  assert.deepEqual(fs.readdirSync(dir), ['device.json'], 'no temporary file is left behind');
  const devices = (await simulator().commandAll('icdc devices'));
  assert.equal(devices.length, 1, devices.join('\n'));

  // The second bridge starts from the stored state: it logs in with the
  // same device (no new registration) and continues the sequence.
  const restartStore = new FileDeviceStore(file);
  const second = await connectedBridge(restartStore);
  const later: bigint[] = [];
  second.on('persisted', (seq) => later.push(seq));
  try {
    await second.connectE2EE();
    assert.equal((await second.isConnected()).e2eeConnected, true);
  } finally {
    assert.equal((await within(second.close(), 20000, 'second bridge exit')).code, 0);
  }
  assert.deepEqual((await simulator().commandAll('icdc devices')), devices, 'the restarted bridge registered no new device');
  assert.ok(later.length >= 1, 'the second bridge persisted its login state');
  for (const seq of later) assert.ok(seq > stored.seq, `sequence ${seq} continues after ${stored.seq}`);
});

test('a failing store refuses the reverse request and persistence stops for good', { timeout: 60000 }, async () => {
  let saves = 0;
  const failing: DeviceDataStore = {
    load: async () => null,
    save: async () => {
      saves++;
      throw new Error('disk full');
    },
  };
  const bridge = await connectedBridge(failing);
  const failures: string[] = [];
  bridge.on('persistenceFailed', (e) => failures.push(e.message));
  const problems: unknown[] = [];
  bridge.on('protocolProblem', (p) => problems.push(p));
  try {
    await assert.rejects(bridge.connectE2EE(), (e: unknown) => e instanceof BridgeError && e.method === 'connectE2EE');
    assert.equal(saves, 1);
    assert.deepEqual(failures, ['disk full']);
    // Poisoned: the next attempt fails without asking the host again.
    await assert.rejects(bridge.connectE2EE(), BridgeError);
    assert.equal(saves, 1);
    assert.deepEqual(problems, [], 'the refusal was a well-formed reverse response');
    assert.equal((await bridge.isConnected()).connected, true);
  } finally {
    assert.equal((await within(bridge.close(), 20000, 'bridge exit')).code, 0);
  }
});
