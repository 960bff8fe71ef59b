# Sourced by the load comparisons: writes $work/nginx/nginx.conf for an nginx
# that serves $work/www (the service's own answer bytes, /healthz and
# /api/hosts/{serial}) with the same headers, $threads workers, no access log
# and unlimited keep-alive requests.
#
#   write_nginx_conf LISTEN_LINE [EXTRA_SERVER_LINES]
#
# korvane_io_threads prints how many I/O threads the service runs by
# default here (one for every two cores it may use, rounded up), which is
# the number of nginx workers to compare it with.
korvane_io_threads() {
  echo $(( ($(nproc) + 1) / 2 ))
}

write_nginx_conf() {
  local listen=$1 extra=${2:-}
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
user root;
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    $listen
$extra
    root $work/www;
    location = /healthz { default_type text/plain; }
    location /api/hosts/ { default_type application/json; add_header Cache-Control no-store; }
  }
}
CONF
}
