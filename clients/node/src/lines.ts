// Splits a byte stream into lines with a bound on each line's length. A
// longer line is dropped whole (reported once) and reading goes on with the
// next one, so a misbehaving peer cannot make us buffer without bound.

export class LineSplitter {
  private parts: Buffer[] = [];
  private size = 0;
  private dropping = false;

  constructor(
    private readonly maxBytes: number,
    private readonly onLine: (line: string) => void,
    private readonly onOversize: () => void,
  ) {}

  push(chunk: Buffer): void {
    let start = 0;
    for (;;) {
      const nl = chunk.indexOf(0x0a, start);
      const end = nl === -1 ? chunk.length : nl;
      const piece = chunk.subarray(start, end);
      if (!this.dropping) {
        // The bound counts the newline, as the bridge counts it.
        if (this.size + piece.length + (nl === -1 ? 0 : 1) > this.maxBytes) {
          this.parts = [];
          this.size = 0;
          this.dropping = true;
          this.onOversize();
        } else if (piece.length > 0) {
          this.parts.push(piece);
          this.size += piece.length;
        }
      }
      if (nl === -1) return;
      if (!this.dropping) {
        const line = Buffer.concat(this.parts, this.size).toString('utf8');
        this.parts = [];
        this.size = 0;
        this.onLine(line);
      }
      this.dropping = false;
      start = nl + 1;
    }
  }

  /** Ends the stream: a last line without newline still counts. */
  end(): void {
    if (!this.dropping && this.size > 0) {
      const line = Buffer.concat(this.parts, this.size).toString('utf8');
      this.parts = [];
      this.size = 0;
      this.onLine(line);
    }
  }
}

/** A log line of the bridge's standard error. */
export interface LogRecord {
  /** "trace", "debug", "info", "warn", "error", or "" when the line is not JSON. */
  level: string;
  message: string;
  /** Time the bridge wrote, when the logger stamps its lines. */
  time?: string;
  /** Every other member: err_class, rpc, trace_id, and the line's own fields. */
  fields: Record<string, unknown>;
  /** The line as written. */
  raw: string;
}

export function parseLogLine(raw: string): LogRecord {
  try {
    const v = JSON.parse(raw) as unknown;
    if (v && typeof v === 'object' && !Array.isArray(v)) {
      const { level, message, time, ...fields } = v as Record<string, unknown>;
      return {
        level: typeof level === 'string' ? level : '',
        message: typeof message === 'string' ? message : '',
        ...(typeof time === 'string' ? { time } : {}),
        fields,
        raw,
      };
    }
  } catch {
    // Not JSON: a crash message or a library writing on its own.
  }
  return { level: '', message: raw, fields: {}, raw };
}
