# Sourced by the benches that need a real nginx. Needs $work (a scratch
# folder the caller removes); serves $work/www on a free loopback port.
#   start_nginx [--dav] [--sendfile] [--connections N]
# --dav loads the WebDAV module and allows uploads of any size; sets
# nginx_pid (for the caller's clean-up) and nginx_url (no trailing slash)
# and returns once the server answers.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_nginx() {
  local head="" http_extra="" server_extra="" connections=64
  while [ $# -gt 0 ]; do
    case $1 in
      --dav)
        head="load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;"
        server_extra="client_max_body_size 0;
    location / {
      autoindex on;
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_access user:rw group:r all:r;
    }" ;;
      --sendfile) http_extra="sendfile on;" ;;
      --connections) connections=$2; shift ;;
    esac
    shift
  done
  local port user_line=""
  port=$(free_port)
  mkdir -p "$work/www" "$work/tmp"
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat >"$work/nginx.conf" <<CONF
$head
$user_line
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections $connections; }
http {
  access_log off;
  $http_extra
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    $server_extra
  }
}
CONF
  /usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" -g 'daemon off;' &
  nginx_pid=$!
  nginx_url=http://127.0.0.1:$port
  for _ in $(seq 100); do curl -s -o /dev/null "$nginx_url/" && return 0; sleep 0.05; done
  echo "nginx did not start: $(cat "$work/error.log" 2>/dev/null)" >&2
  return 1
}
