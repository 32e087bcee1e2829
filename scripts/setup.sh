#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the
# server needs. Safe to run again: it only calls apt-get when something
# is missing, so a ready machine passes through in a moment.
set -euo pipefail

packages=(
  # toolchain (lld links the sanitizer build's test programs)
  g++ cmake ninja-build pkg-config make lld
  # test and benchmark frameworks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the summary report benchmark's comparison (benchmark only)
  libsqlite3-dev
  # the PDF report benchmark's comparison: groff with its PDF device
  # (benchmark only)
  groff
  # libraries the server links
  zlib1g-dev libminizip-dev libcurl4-openssl-dev libssl-dev
  libboost-dev libboost-regex-dev libboost-date-time-dev
  libidn-dev libldap-dev
  # data and tools the programs and tests use
  tzdata ca-certificates gzip zip unzip curl openssl coreutils procps
  # the outside punycode converter the host-name tests check against
  idn
  # LDAP tests run their own slapd (never the system service)
  slapd ldap-utils
  # the cloud download tests run their own HTTPS portal stand-in
  python3
  # FTP log source tests run their own FTP server on a loopback port
  python3-pyftpdlib
  # the PDF writer's data: Helvetica metrics are generated from the URW
  # fonts, the CJK CMaps copied from poppler-data
  fonts-urw-base35
  poppler-data
  # PDF tests check the files with real readers
  qpdf
  poppler-utils
  # e-mail tests run their own SMTP server on a loopback port
  python3-aiosmtpd
  # the outbound HTTPS tests run their own authenticating proxy
  tinyproxy
  # PDF tests make their JPEG pictures with the real encoder (cjpeg)
  libjpeg-turbo-progs
  # systemd-analyze, which checks the unit file vmtservice writes; the
  # package only installs files: in a container whose first process is not
  # systemd, its scripts start nothing
  systemd
  # the web tests check the scripts the server writes for the browser
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Runs a package command; while another package run holds the package
# manager's lock (a fresh machine's first boot runs its own upgrades) it
# waits, up to five minutes, instead of failing.
apt_waiting() {
  local waited=0 out
  until out=$("$@" 2>&1); do
    if ! grep -q -e "Could not get lock" -e "Unable to acquire the dpkg frontend lock" <<<"$out" ||
       [ "$waited" -ge 300 ]; then
      echo "$out" >&2
      return 1
    fi
    [ "$waited" -eq 0 ] && echo "setup: another package run holds the package manager's lock; waiting for it (up to 5 minutes)"
    sleep 5
    waited=$((waited + 5))
  done
  if [ -n "$out" ]; then echo "$out"; fi
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  apt_waiting $SUDO apt-get update -qq
  if [[ " ${missing[*]} " == *" slapd "* ]]; then
    # No directory of its own: the tests configure theirs at run time.
    echo "slapd slapd/no_configuration boolean true" | $SUDO debconf-set-selections
  fi
  # sudo drops the environment: hand the front end to apt-get directly.
  apt_waiting $SUDO env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [[ " ${missing[*]} " == *" slapd "* ]]; then
    # The system service is not needed and must not hold ports.
    if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
      $SUDO systemctl disable --now slapd >/dev/null 2>&1 || true
    else
      $SUDO service slapd stop >/dev/null 2>&1 || true
      $SUDO update-rc.d slapd disable >/dev/null 2>&1 || true
    fi
  fi
  if [[ " ${missing[*]} " == *" tinyproxy "* ]]; then
    # The tests start their own tinyproxy: the system service must not run.
    if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
      $SUDO systemctl disable --now tinyproxy >/dev/null 2>&1 || true
    else
      $SUDO service tinyproxy stop >/dev/null 2>&1 || true
      $SUDO update-rc.d tinyproxy disable >/dev/null 2>&1 || true
    fi
  fi
fi
