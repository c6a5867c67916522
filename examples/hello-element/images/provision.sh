#!/bin/sh
# Runs inside the image while it is baked (as root).
set -eu
apt-get update -q
DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx
echo "${HELLO_GREETING:-Hello}" > /var/www/html/index.html
# Developer keys, uploaded to /tmp/__dev_keys after this script when given,
# are installed by the image's first boot.
systemctl enable nginx
