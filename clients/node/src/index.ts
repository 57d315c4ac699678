export * from './generated/protocol';
export { BridgeClient, BridgeOptions, ExitInfo, ProtocolProblem, MAX_IN_FLIGHT } from './client';
export { BridgeError, ClientError, ClientErrorCode } from './errors';
export { DeviceDataStore, FileDeviceStore, MemoryDeviceStore, StoredDeviceData } from './store';
export { LogRecord, parseLogLine } from './lines';
export { parseJson } from './json';
