// A WebRTC peer under Node driven over stdin/stdout, one JSON object per
// line: libwebrtc (@roamhq/wrtc) by default, werift when the second argument
// says "werift"; the first is the npm folder both are installed in.
// In: {"type":"offer","sdp":...} (answered), {"type":"answer","sdp":...},
// {"type":"candidate","candidate":...,"sdpMid":...,"sdpMLineIndex":...}
// (empty candidate: the end of them), {"cmd":"offer","label":...} (opens a
// channel and offers), {"cmd":"count"} (count what arrives instead of echoing
// it), {"cmd":"reset"} (counts to zero), {"cmd":"report"}, and
// {"cmd":"send","bytes":N,"size":S} (N bytes in binary messages of S bytes on
// the first open channel, at most 4 MiB buffered). Out: {"event":"ready"} at
// start, {"type":"answer"|"offer","sdp":...},
// {"type":"candidate",...} for each gathered candidate (empty at the end),
// {"event":"channel","label":...,"protocol":...,"id":...,"ordered":...} for a
// channel the other side opens, {"event":"open","label":...,"id":...},
// {"event":"state","state":...}, {"event":"closed"},
// {"event":"received","bytes":...,"messages":...} and {"event":"sent"}. Until
// "count", every message on any channel is sent back unchanged on that
// channel; under werift an empty one is reported as {"event":"empty","text":...}
// instead. Commands are handled one after another; ends when stdin closes.
'use strict';
const path = require('path');
const readline = require('readline');
const library = process.argv[3] || '@roamhq/wrtc';
const werift = library === 'werift';
const { RTCPeerConnection } = require(path.join(process.argv[2], 'node_modules', ...library.split('/')));
// werift sends and receives Buffers; libwebrtc ArrayBuffers and typed arrays.
const binary = (data) => (werift && !(typeof data === 'string') && !Buffer.isBuffer(data) ? Buffer.from(data) : data);

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
// PEER_CONFIG in the environment, when set, is the connection's configuration.
const pc = new RTCPeerConnection(process.env.PEER_CONFIG ? JSON.parse(process.env.PEER_CONFIG) : { iceServers: [] });

const open = [];
let counting = false;
let received = { bytes: 0, messages: 0 };

const echo = (dc) => {
  dc.binaryType = 'arraybuffer';
  dc.onmessage = (m) => {
    if (!counting) {
      const size = typeof m.data === 'string' ? m.data.length : m.data.byteLength;
      if (werift && size === 0) {
        // werift cannot send an empty message (its send queue stops behind
        // it), so it reports one instead of echoing it.
        out({ event: 'empty', text: typeof m.data === 'string' });
        return;
      }
      dc.send(binary(m.data));
      return;
    }
    received.bytes += typeof m.data === 'string' ? Buffer.byteLength(m.data) : m.data.byteLength;
    received.messages += 1;
  };
  const opened = () => {
    open.push(dc);
    out({ event: 'open', label: dc.label, id: dc.id });
  };
  if (dc.readyState === 'open') opened(); else dc.onopen = opened;
  dc.onclose = () => out({ event: 'closed' });
};

// Polls the buffered amount: libwebrtc's low-threshold event under Node
// does not fire dependably for a sender that fills the buffer this fast.
const sendBulk = (dc, total, size) => {
  const chunk = binary(new Uint8Array(size).fill(0x5a));
  let sent = 0;
  const pump = () => {
    while (sent < total && dc.bufferedAmount <= 4 << 20) {
      dc.send(chunk);
      sent += size;
    }
    if (sent < total) {
      setTimeout(pump, 1);
    } else {
      out({ event: 'sent' });
    }
  };
  pump();
};

pc.ondatachannel = (event) => {
  const dc = event.channel;
  out({ event: 'channel', label: dc.label, protocol: dc.protocol, id: dc.id, ordered: dc.ordered });
  echo(dc);
};
pc.onicecandidate = (event) => {
  const c = event.candidate;
  out({ type: 'candidate', candidate: c ? c.candidate : '', sdpMid: c ? c.sdpMid : '0',
        sdpMLineIndex: c ? c.sdpMLineIndex : 0 });
};
pc.onconnectionstatechange = () => out({ event: 'state', state: pc.connectionState });

async function handle(msg) {
  if (msg.type === 'offer') {
    await pc.setRemoteDescription({ type: 'offer', sdp: msg.sdp });
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    out({ type: 'answer', sdp: pc.localDescription.sdp });
  } else if (msg.type === 'answer') {
    await pc.setRemoteDescription({ type: 'answer', sdp: msg.sdp });
  } else if (msg.type === 'candidate') {
    if (msg.candidate) {
      await pc.addIceCandidate({ candidate: msg.candidate, sdpMid: msg.sdpMid, sdpMLineIndex: msg.sdpMLineIndex });
    }
  } else if (msg.cmd === 'offer') {
    echo(pc.createDataChannel(msg.label || 'brindlex'));
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    out({ type: 'offer', sdp: pc.localDescription.sdp });
  } else if (msg.cmd === 'count') {
    counting = true;
  } else if (msg.cmd === 'reset') {
    received = { bytes: 0, messages: 0 };
  } else if (msg.cmd === 'report') {
    out({ event: 'received', bytes: received.bytes, messages: received.messages });
  } else if (msg.cmd === 'send') {
    if (open.length === 0) throw new Error('no open channel');
    sendBulk(open[0], msg.bytes, msg.size);
  }
}

out({ event: 'ready' });
let queue = Promise.resolve();
const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  queue = queue.then(() => handle(JSON.parse(line))).catch((err) => out({ event: 'error', text: String(err) }));
});
lines.on('close', () => {
  pc.close();
  process.exit(0);
});
