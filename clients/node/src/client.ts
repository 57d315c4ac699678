// The bridge as a child process: requests resolved by id, events as typed
// objects, the device-data reverse request answered through a store, log
// lines parsed, and an ordered shutdown.
//
// Back pressure: the bridge queues at most 8 requests and refuses the next,
// so at most 8 are unanswered at a time and later calls wait here, in a
// bounded line (maxQueuedCalls). Writes to the bridge wait for its input to
// drain. Events go to listeners at once; an async iterator that falls
// behind by eventBufferSize events pauses reading the bridge's output, which
// in turn stops the bridge's event pump: nothing is buffered without bound.
import { ChildProcess, spawn } from 'child_process';
import {
  BridgeEvent,
  CallOptions,
  ErrorClass,
  ERROR_CLASSES,
  EventData,
  EventType,
  EVENTS,
  HostMethods,
  LIMITS,
  METHODS,
  MethodName,
  MethodParams,
  MethodResults,
} from './generated/protocol';
import { BridgeError, ClientError } from './errors';
import { parseJson } from './json';
import { LineSplitter, LogRecord, parseLogLine } from './lines';
import { decodeShaped, encodeShaped, ShapeError } from './shapes';
import { DeviceDataStore } from './store';

/** How many requests may be unanswered at once (the bridge's queue). */
export const MAX_IN_FLIGHT = LIMITS.queueCapacity;
const MAX_LOG_LINE = 1 << 20;
const TRACE_ID = /^[0-9a-f]{32}$/;

export interface BridgeOptions {
  /** Path of the corvane-bridge binary. */
  bridgePath: string;
  args?: string[];
  env?: NodeJS.ProcessEnv;
  cwd?: string;
  /**
   * Answers the bridge's persistDeviceData requests. Without one every such
   * request is refused, which makes the bridge stop persisting for good.
   */
  deviceStore?: DeviceDataStore;
  /** Bound of one store save; the bridge itself waits 5 s. Default 4000. */
  persistTimeoutMs?: number;
  /** Calls that may wait for a free request slot. Default 1024. */
  maxQueuedCalls?: number;
  /** Events an async iterator may hold before output is paused. Default 1000. */
  eventBufferSize?: number;
  /** How long close() waits for the bridge to exit before it kills it. Default 10000. */
  closeGraceMs?: number;
  /** Sees every line sent to and received from the bridge (for debugging). */
  trace?: (direction: 'send' | 'receive', line: string) => void;
}

export interface ExitInfo {
  code: number | null;
  signal: NodeJS.Signals | null;
}

/** A frame the client could not use, or a failure the bridge sent with id 0. */
export interface ProtocolProblem {
  reason: string;
  errorClass?: ErrorClass;
  line?: string;
}

interface Pending {
  method: MethodName;
  resolve: (v: unknown) => void;
  reject: (e: Error) => void;
  done: boolean;
  cleanup: () => void;
}

interface Waiting {
  id: number;
  // null while the parameters are being completed
  line: string | null;
}

export interface BridgeClient {
  on(event: 'event', listener: (event: BridgeEvent) => void): this;
  on(event: 'log', listener: (record: LogRecord) => void): this;
  on(event: 'persisted', listener: (seq: bigint) => void): this;
  on(event: 'persistenceFailed', listener: (error: Error, seq: bigint) => void): this;
  on(event: 'protocolProblem', listener: (problem: ProtocolProblem) => void): this;
  on(event: 'exit', listener: (info: ExitInfo) => void): this;
  once(event: 'exit', listener: (info: ExitInfo) => void): this;
  once(event: 'event', listener: (event: BridgeEvent) => void): this;
}

export class BridgeClient extends HostMethods {
  /** The bridge's process id. */
  readonly pid: number | undefined;
  /** Settles when the bridge has exited and its output is read. */
  readonly exited: Promise<ExitInfo>;

  private readonly child: ChildProcess;
  private readonly opts: Required<Omit<BridgeOptions, 'deviceStore' | 'trace' | 'args' | 'env' | 'cwd'>> & BridgeOptions;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  // Requests written to the bridge and not yet answered. An abandoned one
  // stays here until its answer frees its slot.
  private readonly sent = new Set<number>();
  private inFlight = 0;
  private readonly waiting: Waiting[] = [];
  private closing = false;
  private exitInfo: ExitInfo | null = null;
  private readonly iterators = new Set<EventIterator>();
  private paused = false;

  /** Starts the bridge. */
  static start(options: BridgeOptions): BridgeClient {
    return new BridgeClient(options);
  }

  constructor(options: BridgeOptions) {
    super();
    this.opts = {
      persistTimeoutMs: 4000,
      maxQueuedCalls: 1024,
      eventBufferSize: 1000,
      closeGraceMs: 10000,
      ...options,
    };
    this.child = spawn(options.bridgePath, options.args ?? [], {
      cwd: options.cwd,
      env: options.env,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.pid = this.child.pid;
    let spawnError: Error | null = null;
    this.exited = new Promise((resolve) => {
      this.child.on('error', (e) => {
        spawnError = e;
      });
      this.child.on('close', (code, signal) => {
        const info = { code, signal };
        this.exitInfo = info;
        const why = spawnError
          ? new ClientError('SPAWN_FAILED', `bridge could not be started: ${spawnError.message}`)
          : new ClientError('BRIDGE_EXITED', `bridge exited (code ${code}, signal ${signal}) before it answered`);
        this.failAll(why);
        for (const it of this.iterators) it.end();
        this.emit('exit', info);
        resolve(info);
      });
    });
    // A bridge that went away surfaces as a failed call, not as an
    // unhandled stream error.
    this.child.stdin!.on('error', () => undefined);
    const out = new LineSplitter(
      LIMITS.lineBytes,
      (line) => this.onLine(line),
      () => this.problem({ reason: 'bridge wrote a line over 16 MiB; dropped' }),
    );
    this.child.stdout!.on('data', (chunk: Buffer) => out.push(chunk));
    this.child.stdout!.on('end', () => out.end());
    const err = new LineSplitter(
      MAX_LOG_LINE,
      (line) => {
        if (line.trim() !== '') this.emit('log', parseLogLine(line));
      },
      () => undefined,
    );
    this.child.stderr!.on('data', (chunk: Buffer) => err.push(chunk));
    this.child.stderr!.on('end', () => err.end());
  }

  /** True once the bridge has exited. */
  get hasExited(): boolean {
    return this.exitInfo !== null;
  }

  /**
   * Sends one request. Resolves with the success data; rejects with a
   * BridgeError carrying the error class, or a ClientError when nothing was
   * sent or no answer can come.
   */
  call<M extends MethodName>(method: M, params: MethodParams[M], options: CallOptions = {}): Promise<MethodResults[M]> {
    return this.send(method, params, options) as Promise<MethodResults[M]>;
  }

  /**
   * newClient with the device state of the store: when the configuration
   * sets deviceDataMode and brings neither deviceData nor e2eeMemoryOnly,
   * the store's last state and its sequence number are filled in.
   */
  private needsStoredState(method: MethodName, params: unknown): boolean {
    if (method !== 'newClient' || !this.opts.deviceStore) return false;
    const cfg = params as MethodParams['newClient'];
    return !!cfg && !!cfg.deviceDataMode && !cfg.e2eeMemoryOnly && cfg.deviceData === undefined;
  }

  private async withStoredState(params: MethodParams['newClient']): Promise<MethodParams['newClient']> {
    const stored = await this.opts.deviceStore!.load();
    return stored ? { ...params, deviceData: stored.deviceData, deviceDataSeq: stored.seq } : params;
  }

  // Encodes one request line, or throws a ClientError.
  private encode(id: number, method: MethodName, params: unknown, options: CallOptions): string {
    const shape = METHODS[method];
    if (!shape) throw new ClientError('UNKNOWN_METHOD', `${String(method)} is not a host method`);
    let line = `{"id":${id},"method":${JSON.stringify(method)}`;
    if (options.traceId !== undefined) {
      if (!TRACE_ID.test(options.traceId)) {
        throw new ClientError('INVALID_PARAMS', `${method}: traceId must be 32 lower-case hex digits`);
      }
      line += `,"traceId":"${options.traceId}"`;
    }
    try {
      if (shape.params !== null) {
        if (params === undefined) throw new ShapeError('params', 'required');
        line += `,"params":${encodeShaped(params, shape.params, 'params')}`;
      } else if (params !== undefined) {
        throw new ShapeError('params', `${method} takes no params`);
      }
    } catch (e) {
      if (e instanceof ClientError) throw e;
      throw new ClientError('INVALID_PARAMS', `${method}: ${e instanceof Error ? e.message : String(e)}`);
    }
    line += '}';
    const bytes = Buffer.byteLength(line) + 1;
    if (bytes > LIMITS.queueBudgetBytes) {
      throw new ClientError('FRAME_TOO_LARGE', `${method}: request of ${bytes} bytes exceeds the bridge's 4 MiB request bound`);
    }
    return line;
  }

  private send(method: MethodName, params: unknown, options: CallOptions): Promise<unknown> {
    if (this.closing || this.exitInfo) {
      return Promise.reject(new ClientError('CLOSED', `${method}: the client is closed`));
    }
    if (!METHODS[method]) {
      return Promise.reject(new ClientError('UNKNOWN_METHOD', `${String(method)} is not a host method`));
    }
    const id = this.nextId++;
    // Calls go out in the order they were made; one whose parameters are
    // still being completed holds the ones behind it.
    let line: string | null = null;
    const deferred = this.needsStoredState(method, params);
    if (!deferred) {
      try {
        line = this.encode(id, method, params, options);
      } catch (e) {
        return Promise.reject(e);
      }
    }
    if (this.inFlight >= MAX_IN_FLIGHT && this.waiting.length >= this.opts.maxQueuedCalls) {
      return Promise.reject(new ClientError('QUEUE_FULL', `${method}: ${this.waiting.length} calls already wait for the bridge`));
    }
    return new Promise((resolve, reject) => {
      let timer: NodeJS.Timeout | undefined;
      const onAbort = () => this.abandon(id, new ClientError('ABORTED', `${method}: stopped waiting`));
      const p: Pending = {
        method,
        resolve,
        reject,
        done: false,
        cleanup: () => {
          if (timer) clearTimeout(timer);
          options.signal?.removeEventListener('abort', onAbort);
        },
      };
      this.pending.set(id, p);
      const w: Waiting = { id, line };
      this.waiting.push(w);
      if (options.signal) {
        if (options.signal.aborted) {
          onAbort();
          return;
        }
        options.signal.addEventListener('abort', onAbort, { once: true });
      }
      if (options.timeoutMs !== undefined) timer = setTimeout(onAbort, options.timeoutMs);
      if (deferred) {
        this.withStoredState(params as MethodParams['newClient'])
          .then((full) => {
            w.line = this.encode(id, method, full, options);
          })
          .catch((e: unknown) => {
            this.waiting.splice(this.waiting.indexOf(w), 1);
            this.pending.delete(id);
            if (!p.done) {
              p.done = true;
              p.cleanup();
              reject(e instanceof Error ? e : new Error(String(e)));
            }
          })
          .finally(() => this.pump());
      } else {
        this.pump();
      }
    });
  }

  // Sends waiting requests while the bridge's queue has room.
  private pump(): void {
    while (this.inFlight < MAX_IN_FLIGHT && this.waiting.length > 0) {
      const w = this.waiting[0];
      if (!this.pending.has(w.id)) {
        this.waiting.shift(); // abandoned before it was sent
        continue;
      }
      if (w.line === null) break;
      this.waiting.shift();
      this.inFlight++;
      this.writeLine(w.line);
      this.sent.add(w.id);
    }
    if (this.closing && this.waiting.length === 0) this.endInput();
  }

  // The caller stops waiting. A request already sent keeps its slot until
  // the bridge answers it; one still waiting here is never sent.
  private abandon(id: number, err: Error): void {
    const p = this.pending.get(id);
    if (!p || p.done) return;
    p.done = true;
    p.cleanup();
    if (!this.sent.has(id)) this.pending.delete(id);
    p.reject(err);
  }

  private writeLine(line: string): void {
    this.opts.trace?.('send', line);
    const stdin = this.child.stdin!;
    if (stdin.destroyed || stdin.writableEnded) return;
    // The stream keeps what it cannot write yet; with at most 8 requests of
    // at most 4 MiB in flight, that is bounded.
    stdin.write(line + '\n');
  }

  private onLine(line: string): void {
    if (line.trim() === '') return;
    this.opts.trace?.('receive', line);
    let frame: unknown;
    try {
      frame = parseJson(line);
    } catch (e) {
      this.problem({ reason: `bridge wrote a line that is not JSON: ${(e as Error).message}`, line });
      return;
    }
    if (!frame || typeof frame !== 'object' || Array.isArray(frame)) {
      this.problem({ reason: 'bridge wrote a frame that is not an object', line });
      return;
    }
    const f = frame as Record<string, unknown>;
    if ('event' in f) return this.handleEvent(f.event, line);
    if ('method' in f) return void this.onReverse(f, line);
    if ('ok' in f) return this.onResponse(f, line);
    this.problem({ reason: 'bridge wrote a frame of no known kind', line });
  }

  private onResponse(f: Record<string, unknown>, line: string): void {
    const id = typeof f.id === 'number' ? f.id : -1;
    if (id === 0) {
      const cls = ERROR_CLASSES.includes(f.error as ErrorClass) ? (f.error as ErrorClass) : undefined;
      this.problem({ reason: 'bridge refused a frame it could not tie to a request', errorClass: cls, line });
      return;
    }
    const p = this.pending.get(id);
    if (!p || !this.sent.has(id)) {
      this.problem({ reason: `response to unknown request ${String(f.id)}`, line });
      return;
    }
    this.pending.delete(id);
    this.sent.delete(id);
    this.inFlight--;
    this.pump();
    if (p.done) return; // the caller stopped waiting
    p.done = true;
    p.cleanup();
    if (f.ok === true) {
      p.resolve(decodeShaped(f.data === undefined ? {} : f.data, METHODS[p.method].result));
    } else {
      const cls = ERROR_CLASSES.includes(f.error as ErrorClass) ? (f.error as ErrorClass) : 'BRIDGE_ERROR';
      p.reject(new BridgeError(cls, p.method, id));
    }
  }

  private handleEvent(raw: unknown, line: string): void {
    if (!raw || typeof raw !== 'object' || typeof (raw as { type?: unknown }).type !== 'string') {
      this.problem({ reason: 'event without a type', line });
      return;
    }
    const ev = raw as { type: string; data: unknown };
    const shape = EVENTS[ev.type as EventType];
    if (shape !== undefined) ev.data = decodeShaped(ev.data, shape);
    const event = ev as BridgeEvent;
    this.emit('event', event);
    for (const it of this.iterators) it.push(event);
    this.flowControl();
  }

  private async onReverse(f: Record<string, unknown>, line: string): Promise<void> {
    const id = f.id;
    const params = f.params as { deviceData?: unknown; seq?: unknown } | undefined;
    if (f.method !== 'persistDeviceData' || (typeof id !== 'number' && typeof id !== 'bigint') || !params) {
      this.problem({ reason: 'unknown reverse request', line });
      return;
    }
    const idText = id.toString();
    const seq = typeof params.seq === 'number' || typeof params.seq === 'bigint' ? BigInt(params.seq) : -1n;
    const store = this.opts.deviceStore;
    try {
      if (!store) throw new Error('no device store configured');
      if (typeof params.deviceData !== 'string' || seq < 0n) throw new Error('malformed persistDeviceData');
      await withTimeout(store.save(params.deviceData, seq), this.opts.persistTimeoutMs, 'device store save timed out');
    } catch (e) {
      // The one failure answer the bridge accepts.
      this.writeLine(`{"id":${idText},"ok":false,"error":"PERSISTENCE_UNAVAILABLE"}`);
      this.emit('persistenceFailed', e instanceof Error ? e : new Error(String(e)), seq);
      return;
    }
    this.writeLine(`{"id":${idText},"ok":true}`);
    this.emit('persisted', seq);
  }

  private problem(p: ProtocolProblem): void {
    this.emit('protocolProblem', p);
  }

  private failAll(err: Error): void {
    for (const w of this.waiting.splice(0)) {
      const p = this.pending.get(w.id);
      if (p && !p.done) {
        p.done = true;
        p.cleanup();
        p.reject(new ClientError((err as ClientError).code, `${p.method}: ${err.message}`));
      }
      this.pending.delete(w.id);
    }
    for (const [id, p] of this.pending) {
      if (!p.done) {
        p.done = true;
        p.cleanup();
        p.reject(new ClientError((err as ClientError).code, `${p.method}: ${err.message}`));
      }
      this.sent.delete(id);
    }
    this.pending.clear();
    this.inFlight = 0;
  }

  /** Calls `listener` with the payload of every event of one type. */
  onEvent<T extends EventType>(type: T, listener: (data: EventData[T], event: BridgeEvent) => void): this {
    return this.on('event', (e: BridgeEvent) => {
      if (e.type === type) listener(e.data as EventData[T], e);
    });
  }

  /**
   * The bridge's events from now on, as an async iterator that ends when the
   * bridge exits (or the loop breaks). Consume it: one that falls behind
   * pauses the bridge's output, responses included.
   */
  events(): AsyncIterableIterator<BridgeEvent> {
    const it = new EventIterator(this.opts.eventBufferSize, () => {
      this.iterators.delete(it);
      this.flowControl();
    }, () => this.flowControl());
    if (this.exitInfo) it.end();
    else this.iterators.add(it);
    return it;
  }

  /** Waits for the next event of a type (and matching `where`), up to timeoutMs. */
  waitForEvent<T extends EventType>(
    type: T,
    timeoutMs: number,
    where: (data: EventData[T]) => boolean = () => true,
  ): Promise<EventData[T]> {
    return new Promise((resolve, reject) => {
      const onEv = (e: BridgeEvent) => {
        if (e.type === type && where(e.data as EventData[T])) {
          done();
          resolve(e.data as EventData[T]);
        }
      };
      const onExit = () => {
        done();
        reject(new ClientError('BRIDGE_EXITED', `bridge exited while waiting for ${type}`));
      };
      const timer = setTimeout(() => {
        done();
        reject(new ClientError('ABORTED', `no ${type} event within ${timeoutMs} ms`));
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        this.off('event', onEv);
        this.off('exit', onExit);
      };
      this.on('event', onEv);
      this.once('exit', onExit);
    });
  }

  private flowControl(): void {
    let full = false;
    let low = true;
    for (const it of this.iterators) {
      if (it.size >= this.opts.eventBufferSize) full = true;
      if (it.size > this.opts.eventBufferSize / 2) low = false;
    }
    const out = this.child.stdout!;
    if (full && !this.paused) {
      this.paused = true;
      out.pause();
    } else if (this.paused && low) {
      this.paused = false;
      out.resume();
    }
  }

  /**
   * Shuts the bridge down in order: no new calls; the calls already made are
   * sent as the bridge takes them; end of its input (it then
   * answers every request it holds and exits), a wait of closeGraceMs, and
   * only then a kill of this one process.
   */
  async close(): Promise<ExitInfo> {
    if (!this.closing) {
      this.closing = true;
      // Iterators end; output must keep flowing or the bridge cannot finish.
      for (const it of this.iterators) it.end();
      this.iterators.clear();
      this.flowControl();
      const timer = setTimeout(() => {
        if (!this.exitInfo) this.child.kill('SIGKILL');
      }, this.opts.closeGraceMs);
      this.exited.then(() => clearTimeout(timer));
      // Calls made before close still go out; input ends after the last.
      this.pump();
    }
    return this.exited;
  }

  private endInput(): void {
    const stdin = this.child.stdin!;
    if (!stdin.writableEnded) stdin.end();
  }
}

class EventIterator implements AsyncIterableIterator<BridgeEvent> {
  private readonly buf: BridgeEvent[] = [];
  private readonly waiters: Array<(r: IteratorResult<BridgeEvent>) => void> = [];
  private ended = false;

  constructor(
    private readonly capacity: number,
    private readonly onReturn: () => void,
    private readonly onTake: () => void,
  ) {}

  get size(): number {
    return this.buf.length;
  }

  push(e: BridgeEvent): void {
    if (this.ended) return;
    const w = this.waiters.shift();
    if (w) w({ value: e, done: false });
    else this.buf.push(e);
  }

  end(): void {
    this.ended = true;
    for (const w of this.waiters.splice(0)) w({ value: undefined, done: true });
  }

  next(): Promise<IteratorResult<BridgeEvent>> {
    if (this.buf.length > 0) {
      const value = this.buf.shift()!;
      if (this.buf.length <= this.capacity / 2) this.onTake();
      return Promise.resolve({ value, done: false });
    }
    if (this.ended) return Promise.resolve({ value: undefined, done: true });
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  return(): Promise<IteratorResult<BridgeEvent>> {
    this.end();
    this.buf.length = 0;
    this.onReturn();
    return Promise.resolve({ value: undefined, done: true });
  }

  [Symbol.asyncIterator](): AsyncIterableIterator<BridgeEvent> {
    return this;
  }
}

function withTimeout<T>(p: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: NodeJS.Timeout;
  return Promise.race([
    p,
    new Promise<T>((_, reject) => {
      // The bound alone never keeps the process alive.
      timer = setTimeout(() => reject(new Error(what)), ms).unref();
    }),
  ]).finally(() => clearTimeout(timer));
}
