#!/usr/bin/env bash
# A throw-away Dovecot for the IMAP tests: listeners on 127.0.0.1 only, free
# ports, a certificate from a test CA made here, any user name with a
# password or bearer token (XOAUTH2/OAUTHBEARER) drawn fresh at each start.
# Usage: dovecot-peer.sh start <root> | stop <root>
# `start` writes <root>/peer.env (ports, CA file, password, token) for the tests.
set -euo pipefail

action="${1:-}"
root="${2:-}"
if [ -z "$action" ] || [ -z "$root" ]; then
  echo "usage: $0 start|stop <root>" >&2
  exit 2
fi

stop_peer() {
  if [ -f "$root/dovecot.conf" ]; then
    dovecot -c "$root/dovecot.conf" stop >/dev/null 2>&1 || true
  fi
  if [ -f "$root/dovecot.pid" ]; then
    local pid
    pid="$(cat "$root/dovecot.pid")"
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -TERM "$pid" 2>/dev/null || true
    rm -f "$root/dovecot.pid"
  fi
}

remove_mail_root() {
  if [ -f "$root/mail_root" ]; then
    rm -rf "$(cat "$root/mail_root")"
  fi
}

if [ "$action" = "stop" ]; then
  stop_peer
  remove_mail_root
  rm -rf "$root"
  exit 0
fi
if [ "$action" != "start" ]; then
  echo "unknown action: $action" >&2
  exit 2
fi

if ! command -v dovecot >/dev/null 2>&1; then
  echo "dovecot is not installed (scripts/install-deps.sh installs dovecot-imapd)" >&2
  exit 1
fi

# A peer left over from an interrupted run goes first.
stop_peer
remove_mail_root
rm -rf "$root"
mkdir -p "$root"/run "$root"/state
chmod 755 "$root"
# The mail homes are read by Dovecot's imap process as nobody, so they live
# where every folder above them can be traversed (a clone may sit under a
# private folder).
mail_root="$(mktemp -d -p /tmp fiscora-dovecot-mail.XXXXXX)"
echo "$mail_root" > "$root/mail_root"
chmod 755 "$mail_root"
chown nobody:nogroup "$mail_root"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
imap_port="$(free_port)"
imaps_port="$(free_port)"
while [ "$imaps_port" = "$imap_port" ]; do imaps_port="$(free_port)"; done
token="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
password="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"

# Test CA and a server certificate for localhost and 127.0.0.1.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Fiscora test CA" \
  -keyout "$root/ca-key.pem" -out "$root/ca.pem" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
  -keyout "$root/server-key.pem" -out "$root/server.csr" >/dev/null 2>&1
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  > "$root/server.ext"
openssl x509 -req -in "$root/server.csr" -CA "$root/ca.pem" -CAkey "$root/ca-key.pem" -CAcreateserial \
  -days 2 -extfile "$root/server.ext" -out "$root/server-cert.pem" >/dev/null 2>&1
chmod 644 "$root"/*.pem

cat > "$root/dovecot.conf" <<EOF
base_dir = $root/run
state_dir = $root/state
log_path = $root/dovecot.log
info_log_path = $root/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = <$root/server-cert.pem
ssl_key = <$root/server-key.pem
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
# Refusals at once: the tests check them.
auth_failure_delay = 0
auth_mechanisms = plain login xoauth2 oauthbearer
mail_location = maildir:~/Maildir
namespace inbox {
  inbox = yes
  separator = /
  mailbox Enviados {
    special_use = \\Sent
  }
}
passdb {
  driver = static
  args = password=$password
  mechanisms = plain login
}
passdb {
  driver = static
  args = password=$token
  mechanisms = xoauth2 oauthbearer
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$mail_root/%u
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $imap_port
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $imaps_port
    ssl = yes
  }
}
EOF

# Foreground under setsid, every stream redirected, so the caller does not wait on it.
setsid dovecot -F -c "$root/dovecot.conf" </dev/null >"$root/dovecot.out" 2>&1 &
echo $! > "$root/dovecot.pid"

for _ in $(seq 1 100); do
  if python3 -c "import socket,sys; s=socket.create_connection(('127.0.0.1', int(sys.argv[1])), 0.2); s.close()" \
       "$imaps_port" 2>/dev/null; then
    cat > "$root/peer.env" <<EOF
IMAP_PORT=$imap_port
IMAPS_PORT=$imaps_port
CA_FILE=$root/ca.pem
TOKEN=$token
PASSWORD=$password
MAIL_ROOT=$mail_root
EOF
    exit 0
  fi
  sleep 0.1
done
echo "dovecot did not start:" >&2
cat "$root/dovecot.out" "$root/dovecot.log" >&2 2>/dev/null || true
stop_peer
remove_mail_root
exit 1
