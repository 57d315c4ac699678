// The check that keeps the description, the reference document and the
// binary together: it passes on the real ones and names every drift.
import { strict as assert } from 'assert';
import { spawnSync } from 'child_process';
import * as fs from 'fs';
import * as path from 'path';
import { test } from 'node:test';
import { KIT, SCHEMA, tempDir } from './support';

const DOC = path.join(KIT, '..', '..', 'docs', 'host-protocol.md');
const DESC = path.join(KIT, 'protocol', 'host-protocol.json');

function check(doc: string, desc = DESC): { status: number | null; out: string } {
  const r = spawnSync(process.execPath, [path.join(KIT, 'tools', 'check-protocol.js'), '--schema-bin', SCHEMA, '--doc', doc, '--desc', desc], {
    encoding: 'utf8',
  });
  return { status: r.status, out: r.stdout + r.stderr };
}

test('the description, the document and the binary agree', () => {
  const r = check(DOC);
  assert.equal(r.status, 0, r.out);
  assert.match(r.out, /31 methods match/);
});

test('a drift in the document or the description is named', () => {
  const dir = tempDir();
  const text = fs.readFileSync(DOC, 'utf8');
  const cases: Array<[string, string, RegExp]> = [
    ['renamed parameter', text.replace('| `watermarkTs` |', '| `watermark` |'), /markRead lists parameters \[threadId, watermark\]/],
    ['missing method', text.replace('### `unsendMessage`', '### unsendMessage'), /no section for unsendMessage/],
    ['unknown method', text.replace('### `markRead`', '### `markRead`\n\n### `markUnread`'), /section for unknown method markUnread/],
  ];
  for (const [what, doc, want] of cases) {
    const file = path.join(dir, 'doc.md');
    fs.writeFileSync(file, doc);
    const r = check(file);
    assert.equal(r.status, 1, what);
    assert.match(r.out, want, what);
  }
  const desc = JSON.parse(fs.readFileSync(DESC, 'utf8'));
  desc.records.SendReactionParams.members[2].name = 'reaction';
  desc.records.MarkReadParams.members[1].type = 'text';
  desc.records.SendMessageOptions.members[2].optional = false;
  desc.methods.push({ ...desc.methods[1], name: 'connectAll' });
  desc.records.TypingEvent.members[2].type = 'integer';
  desc.events = desc.events.filter((e: { type: string }) => e.type !== 'e2eeReceipt');
  const file = path.join(dir, 'desc.json');
  fs.writeFileSync(file, JSON.stringify(desc));
  const r = check(DOC, file);
  assert.equal(r.status, 1);
  assert.match(r.out, /sendReaction.params: the binary has no member reaction/);
  assert.match(r.out, /sendReaction.params: the binary has member emoji, which the description lacks/);
  assert.match(r.out, /markRead.params.watermarkTs: "text" in the description, "integer" in the binary/);
  assert.match(r.out, /sendMessage.params.replyToId: optional is false in the description, true in the binary/);
  assert.match(r.out, /connectAll: described but not in the binary's method table/);
  assert.match(r.out, /event typing.isTyping: "integer" in the description, "boolean" in the binary/);
  assert.match(r.out, /event e2eeReceipt: the binary writes it but it is not described/);
});
