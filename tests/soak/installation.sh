# Sourced by the soak and crash scripts: a server installation in folder $1
# (users, data and settings folders, registry file, settings file on a free
# loopback port) and the environment that points the server at it; $2 names
# the logon session. Sets port.
make_installation() {
  local work=$1 session=$2
  mkdir -p "$work/users" "$work/data" "$work/etc" "$work/program" "$work/common" "$work/systemd" "$work/tmp"
  # A free port, then the server's own search from there (it moves up when taken).
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat > "$work/registry.ini" <<EOF
[SOFTWARE\\Nexarel\\ИСС КОРВИНА]
Users=$work/users
Data=$work/data
ini=$work/etc/Lexorium.ini
EOF
  printf '[TCP]\r\nPORT=%s\r\nBind=127.0.0.1\r\n[DB]\r\nDBFILE=*\r\n' "$port" > "$work/etc/Lexorium.ini"
  export NXR_REGISTRY_FILE=$work/registry.ini NXR_PROGRAM_DIR=$work/program NXR_COMMON_DATA_DIR=$work/common \
         NXR_COMPUTER_NAME=localhost NXR_SYSTEMD_DIR=$work/systemd NXR_SESSION_ID=$session TMPDIR=$work/tmp
}
