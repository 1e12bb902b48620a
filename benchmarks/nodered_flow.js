#!/usr/bin/env node
// Writes a Node-RED flow to standard output: a loop of <nodes> nodes (function nodes
// doing one gate each, or switch nodes passing the message on) carrying one message,
// started by an inject node. The first node counts the rounds; after <warmup> ms it
// starts timing, and after <seconds> more it logs
// "BENCH evaluations=<n> ms=<t>" and drops the message.
// Usage: nodered_flow.js <nodes> <seconds> [function|switch] [warmup ms]
'use strict';
const nodes = parseInt(process.argv[2] || '1000', 10);
const seconds = parseFloat(process.argv[3] || '10');
const kind = process.argv[4] || 'function';
const warmup = parseInt(process.argv[5] || '2000', 10);
if (!(nodes >= 2) || !(seconds > 0) || (kind !== 'function' && kind !== 'switch')) {
  process.stderr.write('usage: nodered_flow.js <nodes >= 2> <seconds> [function|switch] [warmup ms]\n');
  process.exit(2);
}

const tab = 'bench-tab';
const id = (i) => 'n' + i;
const flow = [{ id: tab, type: 'tab', label: 'bench' }];
flow.push({ id: 'inject', type: 'inject', z: tab, name: 'start', props: [{ p: 'payload' }],
  payload: 'true', payloadType: 'bool', repeat: '', once: true, onceDelay: 1, x: 100, y: 40, wires: [[id(0)]] });

// Each round through the loop is one evaluation of every node.
const head = `
let s = context.get('s');
const now = Date.now();
if (s === undefined) {
  s = { start: now, rounds: 0, timing: false };
  context.set('s', s);
} else if (!s.timing) {
  if (now - s.start >= ${warmup}) { s.timing = true; s.start = now; s.rounds = 0; }
} else {
  s.rounds++;
  if (now - s.start >= ${seconds * 1000}) {
    node.log('BENCH evaluations=' + (s.rounds * ${nodes}) + ' ms=' + (now - s.start));
    return null;
  }
}
msg.payload = !msg.payload;
return msg;`;
const gates = ['msg.payload = msg.payload && true;', 'msg.payload = msg.payload || false;',
  'msg.payload = msg.payload !== true;'];

for (let i = 0; i < nodes; i++) {
  const next = [[id((i + 1) % nodes)]];
  // Nodes without a position are taken for configuration nodes.
  const x = 100 + (i % 20) * 150, y = 100 + Math.floor(i / 20) * 60;
  if (i === 0 || kind === 'function') {
    flow.push({ id: id(i), type: 'function', z: tab, name: 'g' + i, outputs: 1, timeout: 0, noerr: 0,
      initialize: '', finalize: '', libs: [], x, y,
      func: i === 0 ? head : gates[i % 3] + '\nreturn msg;', wires: next });
  } else {
    flow.push({ id: id(i), type: 'switch', z: tab, name: 'g' + i, property: 'payload', propertyType: 'msg',
      rules: [{ t: 'else' }], checkall: 'true', repair: false, outputs: 1, x, y, wires: next });
  }
}
process.stdout.write(JSON.stringify(flow));
