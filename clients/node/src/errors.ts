// Errors of the client: failures the bridge answered (BridgeError, with the
// error class of the response) and refusals of the client itself
// (ClientError, with a code saying why nothing or no answer came).
import type { ErrorClass } from './generated/protocol';

/** The bridge answered the request with a failure. */
export class BridgeError extends Error {
  readonly errorClass: ErrorClass;
  readonly method: string;
  readonly id: number;

  constructor(errorClass: ErrorClass, method: string, id: number) {
    super(`${method} failed: ${errorClass}`);
    this.name = 'BridgeError';
    this.errorClass = errorClass;
    this.method = method;
    this.id = id;
  }
}

export type ClientErrorCode =
  /** The request line would exceed what the bridge accepts (4 MiB). */
  | 'FRAME_TOO_LARGE'
  /** The parameters do not fit the method's record; nothing was sent. */
  | 'INVALID_PARAMS'
  /** The method is not a host method. */
  | 'UNKNOWN_METHOD'
  /** Too many calls wait for a free slot in the bridge's queue. */
  | 'QUEUE_FULL'
  /** The bridge process ended before it answered. */
  | 'BRIDGE_EXITED'
  /** The client is closing or closed; nothing was sent. */
  | 'CLOSED'
  /** The caller's signal or timeout ended the wait; the bridge may still act. */
  | 'ABORTED'
  /** The bridge could not be started. */
  | 'SPAWN_FAILED';

/** The client refused or gave up on a call. */
export class ClientError extends Error {
  readonly code: ClientErrorCode;

  constructor(code: ClientErrorCode, message: string) {
    super(message);
    this.name = 'ClientError';
    this.code = code;
  }
}
