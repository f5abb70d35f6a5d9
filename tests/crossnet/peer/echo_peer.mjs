// An independent WebRTC peer for the data-channel tests. It reads one offer (a JSON line
// {"type":"offer","sdp":...}) on standard input, answers on standard output with one JSON
// line, and then serves every data channel the offer opens:
//   - a text message "hash:N" makes it hash the next N bytes of binary messages and answer
//     "sha256:<hex>" once they are in;
//   - any other message is sent back as it came.
// It writes "closed" on standard output when a channel closes, and ends when standard input
// does. Only loopback is used: the socket is bound to 127.0.0.1, only pairs with a loopback
// far side are tried, and only 127.0.0.1 candidates go into the answer.
import { createHash } from "node:crypto";
import readline from "node:readline";
import { RTCPeerConnection } from "werift";

const loopback = "127.0.0.1";

const pc = new RTCPeerConnection({
  iceServers: [],
  iceUseIpv4: true,
  iceUseIpv6: false,
  iceInterfaceAddresses: { udp4: loopback },
  iceFilterCandidatePair: (pair) => pair.remoteCandidate.host === loopback,
});

function loopbackOnly(sdp) {
  return sdp
    .split(/\r?\n/)
    .filter((line) => !line.startsWith("a=candidate:") || line.split(" ")[4] === loopback)
    .join("\r\n");
}

pc.onDataChannel.subscribe((channel) => {
  let hashing = 0;
  let hash = null;
  channel.onMessage.subscribe((data) => {
    if (typeof data === "string" && data.startsWith("hash:")) {
      hashing = Number(data.slice(5));
      hash = createHash("sha256");
      return;
    }
    if (hashing > 0 && typeof data !== "string") {
      hash.update(data);
      hashing -= data.length;
      if (hashing <= 0) channel.send("sha256:" + hash.digest("hex"));
      return;
    }
    channel.send(data);
  });
  channel.stateChanged.subscribe((state) => {
    if (state === "closed") process.stdout.write("closed\n");
  });
});

const input = readline.createInterface({ input: process.stdin });
input.once("line", async (line) => {
  const offer = JSON.parse(line);
  await pc.setRemoteDescription(offer);
  await pc.setLocalDescription(await pc.createAnswer());
  for (let i = 0; i < 100 && pc.iceGatheringState !== "complete"; ++i)
    await new Promise((resolve) => setTimeout(resolve, 50));
  const answer = { type: "answer", sdp: loopbackOnly(pc.localDescription.sdp) };
  process.stdout.write(JSON.stringify(answer) + "\n");
});
input.on("close", async () => {
  await pc.close();
  process.exit(0);
});
