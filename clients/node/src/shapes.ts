// Values checked and converted by the shapes of the protocol description:
// parameters are checked member by member and encoded before anything is
// sent (so a typo or a wrong type fails here, not silently in the bridge,
// which ignores unknown members and reads absent ones as zero), and bytes
// in what the bridge writes come back as Buffers.
import { RECORDS, Shape } from './generated/protocol';

const INT64_MIN = -(2n ** 63n);
const INT64_MAX = 2n ** 63n - 1n;
const UINT64_MAX = 2n ** 64n - 1n;
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

/** A value that does not fit its shape; `path` names the member. */
export class ShapeError extends Error {
  constructor(readonly path: string, what: string) {
    super(`${path}: ${what}`);
  }
}

function integer(v: unknown, path: string, min: bigint, max: bigint): string {
  let b: bigint;
  if (typeof v === 'bigint') {
    b = v;
  } else if (typeof v === 'number' && Number.isSafeInteger(v)) {
    b = BigInt(v);
  } else {
    throw new ShapeError(path, `expected an integer (a safe integer number or a bigint), got ${describe(v)}`);
  }
  if (b < min || b > max) throw new ShapeError(path, `integer ${b} out of range`);
  return b.toString();
}

function describe(v: unknown): string {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'an array';
  if (typeof v === 'number') return Number.isFinite(v) ? `the number ${v}` : `${v}`;
  return typeof v;
}

function text(v: unknown, path: string): string {
  if (typeof v !== 'string') throw new ShapeError(path, `expected text, got ${describe(v)}`);
  if (LONE_SURROGATE.test(v)) throw new ShapeError(path, 'text holds a lone surrogate (not valid UTF-8)');
  return JSON.stringify(v);
}

/** Encodes `v` as JSON text of the given shape, or throws ShapeError. */
export function encodeShaped(v: unknown, shape: Shape, path: string): string {
  if (typeof shape === 'string') {
    switch (shape) {
      case 'boolean':
        if (typeof v !== 'boolean') throw new ShapeError(path, `expected a boolean, got ${describe(v)}`);
        return v ? 'true' : 'false';
      case 'integer':
        return integer(v, path, INT64_MIN, INT64_MAX);
      case 'unsigned':
        return integer(v, path, 0n, UINT64_MAX);
      case 'number':
        if (typeof v !== 'number' || !Number.isFinite(v)) throw new ShapeError(path, `expected a finite number, got ${describe(v)}`);
        return JSON.stringify(v);
      case 'text':
        return text(v, path);
      case 'bytes':
        if (v instanceof Uint8Array) return `"${Buffer.from(v.buffer, v.byteOffset, v.byteLength).toString('base64')}"`;
        if (typeof v === 'string' && BASE64.test(v)) return `"${v}"`;
        throw new ShapeError(path, `expected bytes (a Uint8Array or padded standard Base64), got ${describe(v)}`);
      case 'any':
        return encodeAny(v, path, 0);
      case 'null':
        if (v !== null) throw new ShapeError(path, 'expected null');
        return 'null';
      default:
        return encodeRecord(v, shape, path);
    }
  }
  if ('nullable' in shape) return v === null ? 'null' : encodeShaped(v, shape.nullable, path);
  if ('list' in shape) {
    if (!Array.isArray(v)) throw new ShapeError(path, `expected an array, got ${describe(v)}`);
    return `[${v.map((e, i) => encodeShaped(e, shape.list, `${path}[${i}]`)).join(',')}]`;
  }
  if ('map' in shape) {
    if (!isPlainObject(v)) throw new ShapeError(path, `expected an object, got ${describe(v)}`);
    const parts = Object.keys(v).map((k) => `${text(k, path)}:${encodeShaped(v[k], shape.map, `${path}.${k}`)}`);
    return `{${parts.join(',')}}`;
  }
  if ('const' in shape) {
    if (v !== shape.const) throw new ShapeError(path, `expected ${JSON.stringify(shape.const)}`);
    return JSON.stringify(v);
  }
  throw new ShapeError(path, 'no value of this shape is ever sent');
}

function isPlainObject(v: unknown): v is Record<string, unknown> {
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return false;
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}

function encodeRecord(v: unknown, name: string, path: string): string {
  const members = RECORDS[name];
  if (!members) throw new ShapeError(path, `unknown record ${name}`);
  if (!isPlainObject(v)) throw new ShapeError(path, `expected an object (${name}), got ${describe(v)}`);
  const known = new Set(members.map((m) => m.name));
  for (const k of Object.keys(v)) {
    if (!known.has(k) && v[k] !== undefined) throw new ShapeError(`${path}.${k}`, `not a member of ${name}`);
  }
  const parts: string[] = [];
  for (const m of members) {
    const mv = v[m.name];
    if (mv === undefined) continue;
    parts.push(`${JSON.stringify(m.name)}:${encodeShaped(mv, m.type, `${path}.${m.name}`)}`);
  }
  return `{${parts.join(',')}}`;
}

function encodeAny(v: unknown, path: string, depth: number): string {
  if (depth > 100) throw new ShapeError(path, 'nested too deeply');
  if (v === null || typeof v === 'boolean') return JSON.stringify(v);
  if (typeof v === 'bigint') return v.toString();
  if (typeof v === 'number') {
    if (!Number.isFinite(v)) throw new ShapeError(path, `expected a finite number, got ${v}`);
    return JSON.stringify(v);
  }
  if (typeof v === 'string') return text(v, path);
  if (Array.isArray(v)) return `[${v.map((e, i) => encodeAny(e, `${path}[${i}]`, depth + 1)).join(',')}]`;
  if (isPlainObject(v)) {
    const parts = Object.keys(v)
      .filter((k) => v[k] !== undefined)
      .map((k) => `${text(k, path)}:${encodeAny(v[k], `${path}.${k}`, depth + 1)}`);
    return `{${parts.join(',')}}`;
  }
  throw new ShapeError(path, `cannot be sent as JSON: ${describe(v)}`);
}

/** Converts what the bridge wrote: bytes members become Buffers. */
export function decodeShaped(v: unknown, shape: Shape): unknown {
  if (v === null || v === undefined) return v;
  if (typeof shape === 'string') {
    if (shape === 'bytes') return typeof v === 'string' ? Buffer.from(v, 'base64') : v;
    const members = RECORDS[shape];
    if (!members || !isPlainObject(v)) return v;
    for (const m of members) {
      if (m.name in v) v[m.name] = decodeShaped(v[m.name], m.type);
    }
    return v;
  }
  if ('nullable' in shape) return decodeShaped(v, shape.nullable);
  if ('list' in shape) return Array.isArray(v) ? v.map((e) => decodeShaped(e, shape.list)) : v;
  if ('map' in shape && isPlainObject(v)) {
    for (const k of Object.keys(v)) v[k] = decodeShaped(v[k], shape.map);
  }
  return v;
}
