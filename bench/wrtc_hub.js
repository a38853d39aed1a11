// Many libwebrtc peer connections (@roamhq/wrtc) in one Node process, driven
// over stdin/stdout with one JSON object per line; every object names its
// connection with "id". The first argument is the npm folder.
// In: {"cmd":"offer","id":K} (a new connection that opens the channel
// "brindlex" and offers), {"type":"offer","id":K,"sdp":...} (a new
// connection that answers), {"type":"answer","id":K,"sdp":...},
// {"type":"candidate","id":K,"candidate":...,"sdpMid":...,"sdpMLineIndex":...},
// {"cmd":"lean"} (this hub is a benchmark's fixture: see below; before any
// connection), {"cmd":"echo"} / {"cmd":"count","bytes":N} (what every
// channel does with what arrives: send it back, or count it from zero and
// say "counted" once N bytes came; echo at start), {"cmd":"report"},
// {"cmd":"send","id":K,"bytes":N,"size":S} (N bytes in binary messages of S
// bytes, at most 1 MiB buffered), {"cmd":"ping","id":K,"count":N,"size":S}
// (N messages of S bytes one after another, each when the last came back),
// {"cmd":"close","id":K}.
// Out: {"event":"ready","pid":...}, {"id":K,"type":"offer"|"answer","sdp":...},
// {"id":K,"type":"candidate",...}, {"id":K,"event":"open"},
// {"id":K,"event":"closed"}, {"event":"received","bytes":...,"messages":...},
// {"event":"counted",...}, {"id":K,"event":"sent"}, {"id":K,"event":"rtt","us":[...]}.
//
// A lean hub does the least JavaScript per message, so that as the remote
// end of a benchmark it costs less than the side it measures: an arriving
// message goes straight to the one handler of the current mode (the
// binding's dispatchEvent otherwise defers every message with
// process.nextTick and copies the listener set), and sends skip the
// binding's per-call search for a jsdom Blob. Nothing is printed or parsed
// per message in either kind of hub.
'use strict';
const path = require('path');
const readline = require('readline');
const { RTCPeerConnection } = require(path.join(process.argv[2], 'node_modules', '@roamhq', 'wrtc'));

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const peers = new Map();  // id -> { pc, dc }
let lean = false;
// What arriving messages do: 'echo' or 'count'.
let mode = 'echo';
let receivedBytes = 0;
let receivedMessages = 0;
// The count at which a "counted" line goes out once (0: none).
let goal = 0;
// The ping under way: the channel's id and what to do with the echo.
let pinging = null;

const onMessage = (id, dc, data) => {
  if (pinging !== null && pinging.id === id) {
    pinging.back();
    return;
  }
  if (mode === 'count') {
    receivedBytes += typeof data === 'string' ? Buffer.byteLength(data) : data.byteLength;
    receivedMessages += 1;
    if (goal > 0 && receivedBytes >= goal) {
      goal = 0;
      out({ event: 'counted', bytes: receivedBytes, messages: receivedMessages });
    }
    return;
  }
  send(dc, data);
};

const send = (dc, data) => {
  if (lean) dc._send(data); else dc.send(data);
};

const attach = (id, dc) => {
  const peer = peers.get(id);
  peer.dc = dc;
  dc.binaryType = 'arraybuffer';
  if (lean) {
    const standard = dc.dispatchEvent;
    dc.dispatchEvent = function dispatch(event) {
      if (event.type === 'message') {
        onMessage(id, dc, event.data);
        return;
      }
      standard.call(this, event);
    };
  } else {
    dc.onmessage = (m) => onMessage(id, dc, m.data);
  }
  const opened = () => out({ id, event: 'open' });
  if (dc.readyState === 'open') opened(); else dc.onopen = opened;
  dc.onclose = () => out({ id, event: 'closed' });
};

const make = (id) => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  peers.set(id, { pc, dc: null });
  pc.onicecandidate = (event) => {
    const c = event.candidate;
    out({ id, type: 'candidate', candidate: c ? c.candidate : '', sdpMid: c ? c.sdpMid : '0',
          sdpMLineIndex: c ? c.sdpMLineIndex : 0 });
  };
  pc.ondatachannel = (event) => attach(id, event.channel);
  return pc;
};

const sendBulk = (id, dc, total, size) => {
  const chunk = new Uint8Array(size).fill(0x5a);
  let sent = 0;
  const pump = () => {
    while (sent < total && dc.bufferedAmount <= 1 << 20) {
      send(dc, chunk);
      sent += size;
    }
    if (sent < total) {
      setTimeout(pump, 1);
    } else {
      out({ id, event: 'sent' });
    }
  };
  pump();
};

const ping = (id, dc, count, size) => {
  const chunk = new Uint8Array(size).fill(0x5a);
  const us = [];
  let start = 0n;
  const next = () => {
    if (us.length === count) {
      pinging = null;
      out({ id, event: 'rtt', us });
      return;
    }
    start = process.hrtime.bigint();
    send(dc, chunk);
  };
  pinging = {
    id,
    back: () => {
      us.push(Number((process.hrtime.bigint() - start) / 1000n));
      next();
    },
  };
  next();
};

async function handle(msg) {
  const id = msg.id;
  if (msg.cmd === 'offer') {
    const pc = make(id);
    attach(id, pc.createDataChannel('brindlex'));
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    out({ id, type: 'offer', sdp: pc.localDescription.sdp });
  } else if (msg.type === 'offer') {
    const pc = make(id);
    await pc.setRemoteDescription({ type: 'offer', sdp: msg.sdp });
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    out({ id, type: 'answer', sdp: pc.localDescription.sdp });
  } else if (msg.type === 'answer') {
    await peers.get(id).pc.setRemoteDescription({ type: 'answer', sdp: msg.sdp });
  } else if (msg.type === 'candidate') {
    if (msg.candidate) {
      await peers.get(id).pc.addIceCandidate({ candidate: msg.candidate, sdpMid: msg.sdpMid,
                                               sdpMLineIndex: msg.sdpMLineIndex });
    }
  } else if (msg.cmd === 'lean') {
    lean = true;
  } else if (msg.cmd === 'echo') {
    mode = 'echo';
  } else if (msg.cmd === 'count') {
    mode = 'count';
    receivedBytes = 0;
    receivedMessages = 0;
    goal = msg.bytes || 0;
  } else if (msg.cmd === 'report') {
    out({ event: 'received', bytes: receivedBytes, messages: receivedMessages });
  } else if (msg.cmd === 'send') {
    sendBulk(id, peers.get(id).dc, msg.bytes, msg.size);
  } else if (msg.cmd === 'ping') {
    ping(id, peers.get(id).dc, msg.count, msg.size);
  } else if (msg.cmd === 'close') {
    const peer = peers.get(id);
    if (peer) {
      peers.delete(id);
      peer.pc.close();
    }
  }
}

out({ event: 'ready', pid: process.pid });
let queue = Promise.resolve();
const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  queue = queue.then(() => handle(JSON.parse(line))).catch((err) => out({ event: 'error', text: String(err) }));
});
lines.on('close', () => {
  for (const peer of peers.values()) peer.pc.close();
  process.exit(0);
});
