#!/bin/bash
# Provisions the image of the Python project {{ project_name }}. It runs
# once, as root, inside the machine image while it is baked, with these
# variables from corvane/corvane.yaml:
#
#   PROJECT_NAME      the project, also its system user and /opt directory
#   PACKAGE_MANAGER   uv or pip
#   SYSTEMD_SERVICES  comma-separated systemd units to enable
#   APP_*             whatever the build's environment held
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
APP_DIR="/opt/$PROJECT_NAME"
SRC_DIR="$APP_DIR/src"
VENV_DIR="$APP_DIR/venv"

apt-get update -q
apt-get install -y -q --no-install-recommends ca-certificates curl python3 python3-venv python3-pip

# A system user owns the project and runs its services.
if ! id -u "$PROJECT_NAME" >/dev/null 2>&1; then
  useradd --system --home-dir "$APP_DIR" --shell /usr/sbin/nologin "$PROJECT_NAME"
fi

python3 -m venv "$VENV_DIR"
case "$PACKAGE_MANAGER" in
  uv)
    "$VENV_DIR/bin/pip" install --no-cache-dir uv
    installer=("$VENV_DIR/bin/uv" pip install --python "$VENV_DIR/bin/python")
    ;;
  *)
    "$VENV_DIR/bin/pip" install --no-cache-dir --upgrade pip
    installer=("$VENV_DIR/bin/pip" install --no-cache-dir)
    ;;
esac

# The project itself when it is a package, else its requirements.
if [ -f "$SRC_DIR/pyproject.toml" ] || [ -f "$SRC_DIR/setup.py" ]; then
  "${installer[@]}" "$SRC_DIR"
elif [ -f "$SRC_DIR/requirements.txt" ]; then
  "${installer[@]}" -r "$SRC_DIR/requirements.txt"
fi

# Unit files shipped with the project are installed before they are enabled.
if [ -d "$SRC_DIR/systemd" ]; then
  install -m 0644 "$SRC_DIR"/systemd/*.service /etc/systemd/system/ 2>/dev/null || true
fi
IFS=',' read -ra services <<< "${SYSTEMD_SERVICES:-}"
for service in "${services[@]}"; do
  [ -n "$service" ] && systemctl enable "$service"
done

# The bootstrap script was copied to $APP_DIR before this script ran; a
# systemd unit runs it on every boot.
chmod 0755 "$APP_DIR/bootstrap.sh"
cat > "/etc/systemd/system/$PROJECT_NAME-bootstrap.service" <<UNIT
[Unit]
Description=Bootstrap of $PROJECT_NAME
After=network-online.target
Wants=network-online.target
Before=${SYSTEMD_SERVICES//,/ }

[Service]
Type=oneshot
ExecStart=$APP_DIR/bootstrap.sh
RemainAfterExit=yes

[Install]
WantedBy=multi-user.target
UNIT
systemctl enable "$PROJECT_NAME-bootstrap.service"

chown -R "$PROJECT_NAME:$PROJECT_NAME" "$APP_DIR"
apt-get clean
rm -rf /var/lib/apt/lists/*
