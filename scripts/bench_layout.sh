# Sourced by the end-to-end benchmarks that run a real server.
#
# bench_layout <program> <build>: lays out a fresh program directory from the
# release build: the server and vmtstartup, the shipped data and default
# database, a free loopback port over plain HTTP (the run disturbs nothing),
# one local directory source of the default database reading every "*.log"
# of logs/ and renaming it "<name>.done", and a startup.txt with a random
# administrator password.
bench_layout() {
  local program=$1 build=$2 port
  cp "$build/vmtally" "$build/startup/vmtstartup" "$program/"
  cp -r data/. "$program/"
  mkdir -p "$program/logs" "$program/updates" "$program/utilities" \
    "$program/databases/default/main" "$program/databases/default/video"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  sed -i "s/port = \"8080\"/port = \"$port\"/; s/mode = \"enable\"/mode = \"disable\"/" \
    "$program/settings_default/preferences.cfg"
  cat > "$program/settings_default/log_sources.cfg" <<CFG
log_sources = {
  assigned = {
    assigned_bench = {
      label = "Benchmark folder"
      database = "default"
      state = "enable"
      type = "hfp"
      dirname = "$program/logs"
      filename = "*.log"
      process_subdirectories = "false"
      post = "rename"
    } # assigned_bench
  } # assigned
} # log_sources
CFG
  (cd "$program" && ./vmtstartup startup.txt admin "bench-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')" >/dev/null)
}

# bench_run <program> <build> <benchmark> [arguments]: runs a benchmark
# program from a directory of its own in the program directory (it links the
# server's journal, whose startup file opens in the directory a program
# starts in).
bench_run() {
  local program=$1 bench
  bench=$(cd "$2/bench" && pwd)/$3
  mkdir -p "$program/bench"
  (cd "$program/bench" && "$bench" "$program" "${@:4}")
  echo "program directory: $program (remove it when done)"
}
