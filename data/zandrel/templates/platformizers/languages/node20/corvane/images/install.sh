#!/bin/bash
# Provisions the image of the Node.js 20 project {{ project_name }}. It runs
# once, as root, inside the machine image while it is baked, with these
# variables from corvane/corvane.yaml:
#
#   PROJECT_NAME   the project and its /opt directory
#   PROJECT_USER   the user that runs the project's services
#   NODE_MAJOR     the Node.js release line
#   INSTALL_REDIS, INSTALL_NGINX, INSTALL_PM2   yes or no
#   NODE_PACKAGES  comma-separated npm packages installed globally
#   APP_*          whatever the build's environment held
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
APP_DIR="/opt/$PROJECT_NAME"
SRC_DIR="$APP_DIR/src"
NODE_DIR=/usr/local/lib/nodejs

apt-get update -q
apt-get install -y -q --no-install-recommends ca-certificates curl xz-utils build-essential

# Node.js from the project's official release tarballs: the newest release
# of the line, checked against the published checksums.
case "$(uname -m)" in
  x86_64) node_arch=x64 ;;
  aarch64) node_arch=arm64 ;;
  *) echo "Unsupported architecture $(uname -m)" >&2; exit 1 ;;
esac
dist="https://nodejs.org/dist/latest-v$NODE_MAJOR.x"
tarball=$(curl -fsSL "$dist/SHASUMS256.txt" | awk -v a="linux-$node_arch.tar.xz" '$2 ~ a"$" {print $2; exit}')
work=$(mktemp -d)
curl -fsSL -o "$work/$tarball" "$dist/$tarball"
curl -fsSL "$dist/SHASUMS256.txt" | grep " $tarball\$" | (cd "$work" && sha256sum -c -)
mkdir -p "$NODE_DIR"
tar -xJf "$work/$tarball" -C "$NODE_DIR" --strip-components=1
rm -rf "$work"
for tool in node npm npx; do ln -sf "$NODE_DIR/bin/$tool" "/usr/local/bin/$tool"; done
node --version

if [ "$INSTALL_REDIS" = yes ]; then
  apt-get install -y -q --no-install-recommends redis-server
  systemctl enable redis-server
fi
if [ "$INSTALL_NGINX" = yes ]; then
  apt-get install -y -q --no-install-recommends nginx
  systemctl enable nginx
fi
if [ "$INSTALL_PM2" = yes ]; then
  npm install -g pm2
fi
IFS=',' read -ra packages <<< "${NODE_PACKAGES:-}"
for package in "${packages[@]}"; do
  [ -n "$package" ] && npm install -g "$package"
done

if ! id -u "$PROJECT_USER" >/dev/null 2>&1; then
  useradd --create-home --shell /bin/bash "$PROJECT_USER"
fi

# The project's own dependencies, when it has a package.json.
if [ -f "$SRC_DIR/package.json" ]; then
  if [ -f "$SRC_DIR/package-lock.json" ]; then
    (cd "$SRC_DIR" && npm ci --omit=dev)
  else
    (cd "$SRC_DIR" && npm install --omit=dev)
  fi
fi
chown -R "$PROJECT_USER:$PROJECT_USER" "$APP_DIR"

# The service: under PM2 when it is installed, else node directly.
if [ "$INSTALL_PM2" = yes ]; then
  exec_start="/usr/local/bin/pm2-runtime start $SRC_DIR/ecosystem.config.js"
  [ -f "$SRC_DIR/ecosystem.config.js" ] || exec_start="/usr/local/bin/pm2-runtime start npm -- start"
else
  exec_start="/usr/local/bin/npm start"
fi
cat > "/etc/systemd/system/$PROJECT_NAME.service" <<UNIT
[Unit]
Description=$PROJECT_NAME
After=network-online.target $PROJECT_NAME-bootstrap.service
Wants=network-online.target

[Service]
User=$PROJECT_USER
WorkingDirectory=$SRC_DIR
EnvironmentFile=-/var/lib/$PROJECT_NAME/app.env
ExecStart=$exec_start
Restart=on-failure

[Install]
WantedBy=multi-user.target
UNIT
systemctl enable "$PROJECT_NAME.service"

# The bootstrap script was copied to $APP_DIR before this script ran; a
# systemd unit runs it on every boot, before the project's service.
chmod 0755 "$APP_DIR/bootstrap.sh"
cat > "/etc/systemd/system/$PROJECT_NAME-bootstrap.service" <<UNIT
[Unit]
Description=Bootstrap of $PROJECT_NAME
After=network-online.target
Wants=network-online.target
Before=$PROJECT_NAME.service

[Service]
Type=oneshot
ExecStart=$APP_DIR/bootstrap.sh
RemainAfterExit=yes

[Install]
WantedBy=multi-user.target
UNIT
systemctl enable "$PROJECT_NAME-bootstrap.service"

apt-get clean
rm -rf /var/lib/apt/lists/*
