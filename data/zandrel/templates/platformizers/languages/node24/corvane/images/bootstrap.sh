#!/bin/bash
# Bootstrap of {{ project_name }}: runs as root on every boot of a node made
# from the element's image, before the project's service starts. Put here
# what depends on the node rather than on the image: configuration fetched
# from the realm, host names, mounted volumes.
set -euo pipefail

PROJECT_NAME="{{ project_name }}"
PROJECT_USER={{ functions.shell(project_node_user or 'ubuntu') }}
STATE_DIR=/var/lib/$PROJECT_NAME

mkdir -p "$STATE_DIR"
echo "$(date --iso-8601=seconds) bootstrap of $PROJECT_NAME on $(hostname)" >> "$STATE_DIR/bootstrap.log"

# The configuration the platform delivers to the node becomes the service's
# environment (EnvironmentFile of $PROJECT_NAME.service).
if [ -f /var/lib/zandrel/app.env ]; then
  install -m 0600 -o "$PROJECT_USER" /var/lib/zandrel/app.env "$STATE_DIR/app.env"
fi
chown -R "$PROJECT_USER" "$STATE_DIR"
