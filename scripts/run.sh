#!/usr/bin/env bash
# Installs what is missing, builds the release configuration, lays out a
# program directory under out/vmtally and runs the server from it in the
# foreground on 127.0.0.1 (port 8080 by default; stop it with Ctrl+C).
#
# On the first run there is no administrator yet: one is made with a
# generated password, which is printed once. vmtstartup leaves it in
# startup.txt (mode 0600); the server takes it from there at its start and
# removes it from the file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMG_BUILD_TESTS=OFF
cmake --build build/release -j "$(nproc)"
program=out/vmtally
cmake --install build/release --prefix "$program" >/dev/null
cd "$program"

# Until the settings exist, the defaults decide where the server listens:
# this run serves the local machine only.
if [[ ! -d settings ]]; then
  sed -i 's/^\(      ip = \)"0\.0\.0\.0"/\1"127.0.0.1"/' settings_default/preferences.cfg
fi

# isready.txt is the server's own note that a local administrator exists.
if [[ ! -e isready.txt ]]; then
  user=admin
  password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=' | cut -c1-20)
  ./vmtstartup startup.txt "$user" "$password" >/dev/null
  echo "First administrator (shown once): user '$user', password '$password'"
  unset password
fi

echo "Starting vmtally in $(pwd) -- press Ctrl+C to stop it"
exec ./vmtally
