#!/bin/bash
# Provisions the image of {{ project_name }}. It runs once, as root, inside
# the machine image while it is baked; PROJECT_NAME and every APP_* variable
# of the build's environment are set (see corvane/corvane.yaml).
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive

apt-get update -q
apt-get install -y -q --no-install-recommends ca-certificates curl

# The bootstrap script was copied to /opt/$PROJECT_NAME before this script
# ran; a systemd unit runs it on every boot.
chmod 0755 "/opt/$PROJECT_NAME/bootstrap.sh"
cat > "/etc/systemd/system/$PROJECT_NAME-bootstrap.service" <<UNIT
[Unit]
Description=Bootstrap of $PROJECT_NAME
After=network-online.target
Wants=network-online.target

[Service]
Type=oneshot
ExecStart=/opt/$PROJECT_NAME/bootstrap.sh
RemainAfterExit=yes

[Install]
WantedBy=multi-user.target
UNIT
systemctl enable "$PROJECT_NAME-bootstrap.service"

# Install the project here.

apt-get clean
rm -rf /var/lib/apt/lists/*
