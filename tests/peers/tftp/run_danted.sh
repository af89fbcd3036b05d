#!/usr/bin/env bash
# Runs danted as a SOCKS5 relay for the TFTP tests, in the foreground, until it is signalled.
#   run_danted.sh DIR PORT USER PASSWORD
# DIR (a temporary folder of the test) receives the configuration and copies of passwd and shadow with
# the test user added. danted's "username" method checks the system password database, so it runs in a
# private mount namespace where those copies are bind-mounted over /etc/passwd and /etc/shadow: nothing
# under /etc changes. Needs root (unshare --mount); exits with 77 when it cannot run.
set -euo pipefail
dir="$1" port="$2" user="$3" password="$4"
command -v danted >/dev/null || { echo "run_danted: danted is not installed" >&2; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "run_danted: needs root for a private mount namespace" >&2; exit 77; }

cp /etc/passwd "$dir/passwd"
cp /etc/shadow "$dir/shadow"
echo "$user:x:64123:64123::/nonexistent:/usr/sbin/nologin" >>"$dir/passwd"
hash=$(printf '%s' "$password" | openssl passwd -6 -stdin)
echo "$user:$hash:19000:0:99999:7:::" >>"$dir/shadow"
chmod 0640 "$dir/shadow"

# udp.connectdst: no, or the relay drops what the TFTP server sends from its transfer port.
cat >"$dir/danted.conf" <<CONF
logoutput: stderr
internal: 127.0.0.1 port = $port
external: 127.0.0.1
udp.connectdst: no
socksmethod: username
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
}
socks pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
  command: udpassociate udpreply
}
CONF

exec unshare --mount sh -c '
  mount --make-rprivate / &&
  mount --bind "$1/passwd" /etc/passwd &&
  mount --bind "$1/shadow" /etc/shadow &&
  exec danted -f "$1/danted.conf" -p "$1/danted.pid"' run_danted "$dir"
