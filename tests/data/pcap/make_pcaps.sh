#!/usr/bin/env bash
# Makes the capture files of this folder and expected.txt, by hand, as root
# (never by CI): DNS, HTTP and TLS exchanges between two network namespaces
# of its own (c 10.199.0.1, h 10.199.0.2, one veth pair, transmit checksums
# done in software so that the captures hold real ones), captured in h; RTP
# written by tools/pcapgen. The namespaces go however the script ends.
#
#   tests/data/pcap/make_pcaps.sh [BUILD_DIR]   (default build/release)
#
# expected.txt: one line per flow and file, as ndpiReader 4.2 classifies it:
#   FILE PROTO CLIENT:PORT SERVER:PORT APP_ID HOST
# APP_ID is the application protocol of its "master.app" number (the number
# itself when there is one), HOST its server name ("-" when empty).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
build=${1:-$top/build/release}
[ "$(id -u)" -eq 0 ] || { echo "make_pcaps.sh: run as root" >&2; exit 1; }
for tool in ip tcpdump ethtool openssl curl python3 ndpiReader; do
  command -v "$tool" >/dev/null || { echo "make_pcaps.sh: $tool missing" >&2; exit 1; }
done
[ -x "$build/tools/pcapgen/pcapgen" ] || { echo "make_pcaps.sh: build pcapgen first" >&2; exit 1; }

c=pcapc$$
h=pcaph$$
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$c" 2>/dev/null || true
  ip netns del "$h" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$c"
ip netns add "$h"
ip link add vc$$ netns "$c" type veth peer name vh$$ netns "$h"
ip -n "$c" addr add 10.199.0.1/24 dev vc$$
ip -n "$h" addr add 10.199.0.2/24 dev vh$$
for ns in "$c" "$h"; do ip -n "$ns" link set lo up; done
ip -n "$c" link set vc$$ up
ip -n "$h" link set vh$$ up
ip netns exec "$c" ethtool -K vc$$ tx off >/dev/null
ip netns exec "$h" ethtool -K vh$$ tx off >/dev/null
# Neighbours known: no ARP in the captures, nothing to wait for.
ip -n "$c" neigh replace 10.199.0.2 lladdr "$(ip -n "$h" -br link show vh$$ | awk '{print $3}')" dev vc$$
ip -n "$h" neigh replace 10.199.0.1 lladdr "$(ip -n "$c" -br link show vc$$ | awk '{print $3}')" dev vh$$

# Runs "$@" in c while h's veth is captured into $1 (IPv4 only).
capture() {
  local out=$1
  shift
  ip netns exec "$h" tcpdump -i vh$$ -s 0 -U --immediate-mode -n -w "$work/$out" ip 2>"$work/tcpdump.err" &
  local dump=$!
  for _ in $(seq 50); do grep -q listening "$work/tcpdump.err" && break; sleep 0.1; done
  ip netns exec "$c" timeout 10 "$@"
  sleep 0.5
  kill -INT "$dump"
  wait "$dump" || true
}

# Waits until a TCP port listens in h.
listening() {
  for _ in $(seq 50); do
    ip netns exec "$h" ss -ltn "sport = :$1" | grep -q LISTEN && return 0
    sleep 0.1
  done
  echo "make_pcaps.sh: nothing listens on $1 in h" >&2
  return 1
}

# DNS: a responder answering every A question with h's address.
cat >"$work/dns.py" <<'PY'
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.199.0.2", 53))
while True:
    q, peer = s.recvfrom(512)
    if len(q) < 12:
        continue
    end = q.index(b"\0", 12) + 5
    answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton("10.199.0.2")
    s.sendto(q[:2] + b"\x81\x80" + q[4:6] + b"\x00\x01\x00\x00\x00\x00" + q[12:end] + answer, peer)
PY
cat >"$work/ask.py" <<'PY'
import socket, struct, sys
name = sys.argv[1]
q = struct.pack(">HHHHHH", 0x5a17, 0x0100, 1, 0, 0, 0)
q += b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0\0\1\0\1"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.sendto(q, ("10.199.0.2", 53))
s.recvfrom(512)
PY
ip netns exec "$h" python3 "$work/dns.py" &
pids+=($!)
sleep 0.5
capture dns.pcap python3 "$work/ask.py" dns.pcap.example

# HTTP: the standard library's server, one GET with a host name.
mkdir "$work/www"
echo "<html><body>pcap</body></html>" >"$work/www/index.html"
ip netns exec "$h" python3 -m http.server 80 --bind 10.199.0.2 --directory "$work/www" \
  >/dev/null 2>&1 &
pids+=($!)
listening 80
capture http.pcap curl -s -o /dev/null --resolve web.pcap.example:80:10.199.0.2 \
  http://web.pcap.example/index.html

# TLS: one handshake naming its server, then a close.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=tls.pcap.example -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
ip netns exec "$h" openssl s_server -quiet -accept 10.199.0.2:443 -cert "$work/cert.pem" \
  -key "$work/key.pem" -naccept 1 </dev/null >/dev/null 2>&1 &
pids+=($!)
listening 443
capture tls.pcap sh -c 'echo | openssl s_client -quiet -connect 10.199.0.2:443 \
  -servername tls.pcap.example >/dev/null 2>&1; true'

"$build/tools/pcapgen/pcapgen" rtp "$work/rtp.pcap"

exp="$work/expected.txt"
echo "# FILE PROTO CLIENT:PORT SERVER:PORT APP_ID HOST (ndpiReader $(dpkg-query -W -f='${Version}' libndpi-bin))" >"$exp"
for f in dns http rtp tls; do
  ndpiReader -q -i "$work/$f.pcap" -C "$work/$f.csv" >/dev/null 2>&1
  # protocol, src, sport, dst, dport, proto num, server name
  tail -n +2 "$work/$f.csv" | awk -F, -v file="$f.pcap" '{
    n = split($10, ids, "."); host = ($12 == "" ? "-" : $12)
    proto = ($2 == 6 ? "tcp" : ($2 == 17 ? "udp" : $2))
    print file, proto, $6 ":" $7, $8 ":" $9, ids[n], host }' | sort >>"$exp"
done
cp "$work"/{dns,http,rtp,tls}.pcap "$exp" "$here/"
ls -l "$here"/*.pcap
cat "$here/expected.txt"
