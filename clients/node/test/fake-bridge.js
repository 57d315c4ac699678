// A stand-in bridge for tests of the client alone: writes COUNT events as
// fast as its output takes them, then answers isConnected requests, and
// reports on stderr how many events were written when it first had to wait.
'use strict';
const count = Number(process.argv[2] || '20000');
let i = 0;
let reported = false;
function more() {
  while (i < count) {
    const ok = process.stdout.write(`{"event":{"type":"typing","data":{"threadId":${i},"senderId":1,"isTyping":true},"timestamp":1}}\n`);
    i++;
    if (!ok) {
      if (!reported) {
        reported = true;
        process.stderr.write(`{"level":"info","message":"blocked","written":${i}}\n`);
      }
      process.stdout.once('drain', more);
      return;
    }
  }
}
more();
let buf = '';
process.stdin.on('data', (c) => {
  buf += c;
  let nl;
  while ((nl = buf.indexOf('\n')) !== -1) {
    const req = JSON.parse(buf.slice(0, nl));
    buf = buf.slice(nl + 1);
    process.stdout.write(`{"id":${req.id},"ok":true,"data":{"connected":false,"e2eeConnected":false}}\n`);
  }
});
process.stdin.on('end', () => process.exit(0));
