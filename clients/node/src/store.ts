// Where the host keeps the bridge's E2EE device state. The bridge treats a
// change as committed only once the host said it stored it, so a store must
// not answer before the data is durable.
import { promises as fs } from 'fs';
import * as path from 'path';

export interface StoredDeviceData {
  deviceData: string;
  seq: bigint;
}

export interface DeviceDataStore {
  /** The last stored state, or null when nothing was stored yet. */
  load(): Promise<StoredDeviceData | null>;
  /** Stores a state durably; rejects when it cannot. */
  save(deviceData: string, seq: bigint): Promise<void>;
}

/**
 * Keeps the device state in one file (mode 0600), replaced atomically: the
 * new content goes to a temporary file beside it, is flushed, and is renamed
 * over the old one, so a crash leaves either the old or the new state. A
 * sequence number that does not move forward is refused: it means two
 * bridges write the same state.
 */
export class FileDeviceStore implements DeviceDataStore {
  private last: bigint | null = null;
  // Saves run one after another, so renames land in sequence order.
  private queue: Promise<void> = Promise.resolve();

  constructor(readonly file: string) {}

  async load(): Promise<StoredDeviceData | null> {
    let text: string;
    try {
      text = await fs.readFile(this.file, 'utf8');
    } catch (e) {
      if ((e as NodeJS.ErrnoException).code === 'ENOENT') return null;
      throw e;
    }
    const doc = JSON.parse(text) as { deviceData?: unknown; seq?: unknown };
    if (typeof doc.deviceData !== 'string' || typeof doc.seq !== 'string' || !/^\d+$/.test(doc.seq)) {
      throw new Error(`${this.file} is not a device data file`);
    }
    this.last = BigInt(doc.seq);
    return { deviceData: doc.deviceData, seq: this.last };
  }

  save(deviceData: string, seq: bigint): Promise<void> {
    const run = this.queue.then(() => this.saveNow(deviceData, seq));
    this.queue = run.catch(() => undefined);
    return run;
  }

  private async saveNow(deviceData: string, seq: bigint): Promise<void> {
    // A state stored before this object knew of it still counts.
    if (this.last === null) await this.load().catch(() => null);
    if (this.last !== null && seq <= this.last) {
      throw new Error(`device data sequence ${seq} does not follow ${this.last}`);
    }
    const dir = path.dirname(this.file);
    const tmp = path.join(dir, `.${path.basename(this.file)}.${process.pid}.${Date.now()}.tmp`);
    const body = JSON.stringify({ seq: seq.toString(), deviceData });
    const fh = await fs.open(tmp, 'w', 0o600);
    try {
      await fh.writeFile(body);
      await fh.sync();
    } finally {
      await fh.close();
    }
    try {
      await fs.rename(tmp, this.file);
    } catch (e) {
      await fs.unlink(tmp).catch(() => undefined);
      throw e;
    }
    // The rename itself must survive a crash too.
    const dh = await fs.open(dir, 'r');
    try {
      await dh.sync();
    } finally {
      await dh.close();
    }
    this.last = seq;
  }
}

/** Keeps the state in memory only (tests, throw-away sessions). */
export class MemoryDeviceStore implements DeviceDataStore {
  state: StoredDeviceData | null = null;

  async load(): Promise<StoredDeviceData | null> {
    return this.state;
  }

  async save(deviceData: string, seq: bigint): Promise<void> {
    if (this.state && seq <= this.state.seq) {
      throw new Error(`device data sequence ${seq} does not follow ${this.state.seq}`);
    }
    this.state = { deviceData, seq };
  }
}
