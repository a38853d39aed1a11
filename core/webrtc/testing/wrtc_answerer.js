// A libwebrtc answerer driven over stdin/stdout, one JSON object per line.
// In: {"type":"offer","sdp":...}. Out: {"type":"answer","sdp":...}, then
// {"event":"channel","label":...,"protocol":...,"id":...} and
// {"event":"closed"}. Every message on a channel the offerer opens is sent
// back unchanged on that channel. Ends when stdin closes.
'use strict';
const path = require('path');
const readline = require('readline');
const { RTCPeerConnection } = require(path.join(process.argv[2], 'node_modules', '@roamhq', 'wrtc'));

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const pc = new RTCPeerConnection({ iceServers: [] });

pc.ondatachannel = (event) => {
  const dc = event.channel;
  dc.binaryType = 'arraybuffer';
  out({ event: 'channel', label: dc.label, protocol: dc.protocol, id: dc.id, ordered: dc.ordered });
  dc.onmessage = (m) => dc.send(m.data);
  dc.onclose = () => out({ event: 'closed' });
};

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', async (line) => {
  const msg = JSON.parse(line);
  if (msg.type !== 'offer') return;
  try {
    await pc.setRemoteDescription({ type: 'offer', sdp: msg.sdp });
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    out({ type: 'answer', sdp: pc.localDescription.sdp });
  } catch (err) {
    out({ event: 'error', text: String(err) });
  }
});
lines.on('close', () => {
  pc.close();
  process.exit(0);
});
