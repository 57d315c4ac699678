// Shared pieces of the tests: where the binaries are, and the local Meta
// simulator as a child process that prints its newClient params first and
// then answers commands line by line.
import { strict as assert } from 'assert';
import { ChildProcess, spawn } from 'child_process';
import { after, before } from 'node:test';
import * as fs from 'fs';
import * as os from 'os';
import * as path from 'path';
import { BridgeClient, BridgeOptions, ClientConfig } from '../src';

/** The kit's source folder (the compiled tests may live elsewhere). */
export const KIT = process.env.CORVANE_NODE_KIT ?? path.resolve(__dirname, '..', '..');
const ROOT = path.resolve(KIT, '..', '..');
const BUILD = process.env.CORVANE_BUILD_DIR ?? path.join(ROOT, 'build', 'release');
export const BRIDGE = process.env.CORVANE_BRIDGE ?? path.join(BUILD, 'corvane-bridge');
export const SCHEMA = process.env.CORVANE_HOST_SCHEMA ?? path.join(BUILD, 'tools', 'hostschema', 'corvane-host-schema');
export const METASIM = process.env.CORVANE_METASIM ?? path.join(BUILD, 'tools', 'metasim', 'corvane-metasim');

/** The account and its friend in the simulator's world. */
export const FRIEND_THREAD = 5;
export const ACCOUNT_ID = 100000000000001;

export class Simulator {
  readonly params: ClientConfig;
  private readonly lines: string[] = [];
  private readonly waiters: Array<(line: string | null) => void> = [];
  private ended = false;

  private constructor(private readonly child: ChildProcess, first: string) {
    this.params = JSON.parse(first) as ClientConfig;
  }

  static async start(args: string[] = []): Promise<Simulator> {
    const child = spawn(METASIM, args, { stdio: ['pipe', 'pipe', 'ignore'] });
    let buf = '';
    let sim: Simulator | null = null;
    const pending: string[] = [];
    const first = await new Promise<string>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the simulator printed no params within 15 s')), 15000);
      child.on('error', (e) => reject(e));
      child.stdout!.on('data', (chunk: Buffer) => {
        buf += chunk.toString('utf8');
        let nl: number;
        while ((nl = buf.indexOf('\n')) !== -1) {
          const line = buf.slice(0, nl);
          buf = buf.slice(nl + 1);
          if (!sim && pending.length === 0) {
            clearTimeout(timer);
            pending.push(line);
            resolve(line);
          } else if (sim) {
            sim.onLine(line);
          } else {
            pending.push(line);
          }
        }
      });
      child.stdout!.on('end', () => sim?.onEnd());
    });
    sim = new Simulator(child, first);
    for (const l of pending.slice(1)) sim.onLine(l);
    return sim;
  }

  private onLine(line: string): void {
    const w = this.waiters.shift();
    if (w) w(line);
    else this.lines.push(line);
  }

  private onEnd(): void {
    this.ended = true;
    for (const w of this.waiters.splice(0)) w(null);
  }

  private nextLine(timeoutMs: number): Promise<string> {
    const l = this.lines.shift();
    if (l !== undefined) return Promise.resolve(l);
    if (this.ended) return Promise.reject(new Error('the simulator ended'));
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        const i = this.waiters.indexOf(w);
        if (i >= 0) this.waiters.splice(i, 1);
        reject(new Error('the simulator did not answer within the bound'));
      }, timeoutMs);
      const w = (line: string | null) => {
        clearTimeout(timer);
        if (line === null) reject(new Error('the simulator ended'));
        else resolve(line);
      };
      this.waiters.push(w);
    });
  }

  /** Runs one command and returns its first `lines` answer lines. */
  async command(line: string, lines = 1, timeoutMs = 15000): Promise<string[]> {
    this.child.stdin!.write(line + '\n');
    const out: string[] = [];
    for (let i = 0; i < lines; i++) out.push(await this.nextLine(timeoutMs));
    return out;
  }

  /**
   * Runs a command whose answer has any number of lines: a marker command
   * that the simulator does not know follows it, and its error line ends
   * the answer.
   */
  async commandAll(line: string, timeoutMs = 15000): Promise<string[]> {
    this.child.stdin!.write(`${line}\nend-of-answer-marker\n`);
    const lines: string[] = [];
    for (let i = 0; i < 10000; i++) {
      const l = await this.nextLine(timeoutMs);
      if (l.includes('end-of-answer-marker')) return lines;
      lines.push(l);
    }
    throw new Error('the simulator answered more than 10000 lines');
  }

  /** The bridge's protocol violations so far, as the simulator saw them. */
  async violations(): Promise<string[]> {
    return (await this.commandAll('violations')).filter((l) => l !== 'no violations');
  }

  /** newClient params for this simulator, with `extra` members. */
  config(extra: Partial<ClientConfig> = {}): ClientConfig {
    return { ...this.params, logLevel: 'warn', ...extra };
  }

  async stop(): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = new Promise<void>((resolve) => this.child.once('exit', () => resolve()));
    this.child.stdin!.end('quit\n');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10000);
    await exited;
    clearTimeout(timer);
  }
}

/** A bridge started with the test defaults; stderr lines are kept. */
export function startBridge(options: Partial<BridgeOptions> = {}): BridgeClient & { logs: string[] } {
  const client = BridgeClient.start({ bridgePath: BRIDGE, closeGraceMs: 10000, ...options }) as BridgeClient & {
    logs: string[];
  };
  client.logs = [];
  client.on('log', (r) => {
    if (client.logs.length < 10000) client.logs.push(r.raw);
  });
  return client;
}

export function tempDir(): string {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-node-'));
}

/** Resolves when `p` does, or rejects after `ms`: no test waits unbounded. */
export function within<T>(p: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: NodeJS.Timeout;
  return Promise.race([
    p,
    new Promise<T>((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: not within ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

/**
 * One simulator for the tests of a file: started before them, and after
 * them checked for protocol violations by the bridges it served, then
 * stopped. Returns its getter.
 */
export function simulatorForFile(): () => Simulator {
  let sim: Simulator | undefined;
  before(async () => {
    sim = await Simulator.start();
  });
  after(async () => {
    if (!sim) return;
    try {
      assert.deepEqual(await sim.violations(), [], 'the bridge broke no protocol rule');
    } finally {
      await sim.stop();
    }
  });
  return () => sim!;
}
