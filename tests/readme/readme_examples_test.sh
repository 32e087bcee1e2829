#!/usr/bin/env bash
# Runs the README's marked examples, in order and as written, against a real
# vmtally in a fresh program directory, so that what the README tells a
# newcomer to type keeps working.
#
#   readme_examples_test.sh <vmtally> <vmtstartup> <source dir> <generated data dir>
#
# A runnable example is a ```sh block right after a line
# "<!-- example: NAME -->". The blocks run one after the other in one
# `bash -euo pipefail`, as a reader types them into one shell, with the
# VMT_* variables the README asks the reader to set once. The server makes
# its own default certificate at its first HTTPS start, so the README's
# --cacert path is the one a reader has.
set -euo pipefail

vmtally=$1
vmtstartup=$2
source_dir=$3
generated=$4
readme=$source_dir/README.md

# The examples this test must find: each is a promise the README makes.
required=(sign-in role-and-user logs report refusal)

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}

dir=$(mktemp -d /tmp/vmt_readme_XXXXXX)
work=$dir/reader
server=

cleanup() {
    local rc=$?
    if [[ -n $server ]] && kill -0 "$server" 2>/dev/null; then
        (cd "$dir" && timeout 60 ./vmtally --shutdown >/dev/null 2>&1) || kill -TERM "$server" 2>/dev/null || true
        for _ in $(seq 600); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
        kill -0 "$server" 2>/dev/null && { echo "FAIL: vmtally did not stop" >&2; kill -KILL "$server"; rc=1; }
        wait "$server" 2>/dev/null || true
    fi
    if ((rc == 0)); then
        rm -rf "$dir"
    else
        echo "--- vmtally.out" >&2
        tail -n 40 "$dir/vmtally.out" >&2 || true
        echo "program directory kept: $dir" >&2
    fi
    exit "$rc"
}
trap cleanup EXIT

# The examples, as blocks: NAME, then the block's lines, then a line "\x1e".
blocks=$dir/blocks
awk '
    /^<!-- example: [A-Za-z0-9_-]+ -->$/ { name = $3; want = 1; next }
    want == 1 { if ($0 == "```sh") { print name; inside = 1 } ; want = 0; next }
    inside && $0 == "```" { print "\036"; inside = 0; next }
    inside { print }
' "$readme" >"$blocks"
for name in "${required[@]}"; do
    grep -qx -- "$name" "$blocks" || fail "README.md has no runnable example \"$name\""
done

# A program directory as the install step lays it out.
cp "$vmtally" "$vmtstartup" "$dir/"
cp -r "$source_dir/data/." "$dir/"
cp -r "$generated/." "$dir/"
mkdir -p "$dir/updates" "$dir/utilities" "$dir/databases/default/main" "$dir/databases/default/video" "$work"
read -r http_port https_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
preferences=$dir/settings_default/preferences.cfg
sed -i -e "s/^      port = \"8080\"/      port = \"$http_port\"/" \
    -e "s/^        port = \"8443\"/        port = \"$https_port\"/" "$preferences"
grep -q "port = \"$https_port\"" "$preferences" || fail "no HTTPS port in the shipped preferences"
# The machine's own disk and memory use must not unload the test's sources.
python3 - "$dir/settings_default/alert_resources.cfg" <<'EOF'
import re, sys
path = sys.argv[1]
text = open(path).read()
def off(block):
    if '"disk_storage"' in block or '"physical_memory"' in block:
        block = re.sub(r'percent = "[^"]*"', 'percent = "0.000000"', block)
    return block
open(path, "w").write(re.sub(r"resource_\d+ = \{.*?\} # resource_\d+", lambda m: off(m.group(0)), text, flags=re.S))
EOF

admin_password='first Admin pass'
(cd "$dir" && ./vmtstartup startup.txt admin "$admin_password" >/dev/null) || fail "vmtstartup failed"

(cd "$dir" && exec ./vmtally >vmtally.out 2>&1) &
server=$!

cert=$dir/utilities/ssl/default.cert
wait_for 120 test -s "$cert" || fail "no default certificate was made"
# The server's own certificate names the loopback address, as the README's
# --cacert examples on 127.0.0.1 need.
address=127.0.0.1
openssl x509 -noout -checkip "$address" -in "$cert" | grep -q 'does match' ||
    fail "the default certificate does not name $address"
served() { curl -s -o /dev/null --max-time 5 --cacert "$cert" "https://$address:$https_port/index.html"; }
wait_for 120 served || fail "vmtally did not serve over HTTPS"

# A small log in the folder the reader points the server at.
logs=$work/proxy-logs
mkdir -p "$logs"
stamp=$(date -u -d '-1 hour' '+%Y-%m-%d %H:%M:%S')
{
    echo '#Software: proxy appliance access log'
    echo '#Version: 1.0'
    echo '#Fields: date time time-taken c-ip cs-username cs-auth-group s-ip sc-status s-action sc-bytes cs-bytes cs-method cs-uri-scheme cs-host cs-uri-port cs-uri-path cs-uri-query cs-uri-extension sc-filter-result cs-categories rs(Content-Type) cs(Referer) cs(User-Agent) x-exception-id x-virus-id'
    for i in 1 2 3; do
        echo "$stamp 5 10.0.0.$i user$i staff 192.168.1.1 200 TCP_MISS 1000 300 GET http readme.example.com 80 /page$i.html - html OBSERVED News text/html - \"Mozilla/5.0\" - -"
    done
    echo "$stamp 5 10.0.0.9 user9 staff 192.168.1.1 200 TCP_MISS 1000 300 GET http other.example.com 80 /x.html - html OBSERVED News text/html - \"Mozilla/5.0\" - -"
} >"$logs/access_1.log.tmp"
touch -d '-1 minute' "$logs/access_1.log.tmp"
mv "$logs/access_1.log.tmp" "$logs/access_1.log"

# The examples, one shell, in order; the first failure names its block.
script=$dir/examples.sh
{
    echo 'trap '\''echo "FAIL: README example \"$example\" failed at its line $LINENO" >&2'\'' ERR'
    current=
    while IFS= read -r line; do
        if [[ -z $current ]]; then
            current=$line
            printf 'example=%q\necho "== README example: %s" >&2\n' "$current" "$current"
        elif [[ $line == $'\036' ]]; then
            current=
        else
            printf '%s\n' "$line"
        fi
    done <"$blocks"
} >"$script"

export VMT_DIR=$dir VMT_HOST=$address:$https_port VMT_USER=admin VMT_PASSWORD=$admin_password \
    VMT_CERT=$cert VMT_LOGS=$logs
out=$dir/examples.out
(cd "$work" && timeout 600 bash -euo pipefail "$script") | tee "$out" || fail "the README's examples failed"

# What the examples print and leave behind is what the README says.
expect() { grep -qx -- "$1" "$out" || fail "the examples did not print \"$1\""; }
expect 'Default'                                               # ann sees her role's database
expect 'status:Complete'
expect 'detailedMessage: Database not found: NoSuch (HTTP 400)' # a refusal in plain text
[[ -e $logs/access_1.log.done ]] || fail "the log was not read and renamed"
csv=$(find "$work" -maxdepth 1 -name '*.csv' | head -n 1)
[[ -n $csv ]] || fail "the report example downloaded no CSV file"
grep -q 'readme.example.com' "$csv" || fail "the downloaded report does not hold the log's host: $(cat "$csv")"
echo "PASS: README examples"
