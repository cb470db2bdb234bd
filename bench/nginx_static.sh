# Sourced by the benchmark scripts: nginx with 2 workers serving one file as
# a static answer, plain and over TLS, pinned to the given CPUs.
#   start_nginx_static DIR FILE CPUS PORT TLS_PORT CERT KEY
# Serves FILE as /local-fonts from DIR/nginx and sets nginx_pid.
start_nginx_static() {
  local dir=$1 file=$2 cpus=$3 port=$4 tls_port=$5 cert=$6 key=$7
  mkdir -p "$dir/nginx/www" "$dir/nginx/logs"
  cp "$file" "$dir/nginx/www/local-fonts"
  cat > "$dir/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    root $dir/nginx/www;
    location / { default_type application/json; }
  }
}
CONF
  taskset -c "$cpus" nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" &
  nginx_pid=$!
  until curl -sk -o /dev/null "https://127.0.0.1:$tls_port/local-fonts"; do sleep 0.05; done
}
