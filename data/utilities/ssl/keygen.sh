#!/bin/sh
# Makes the server's default certificate and key.
#   keygen.sh <ssl directory> <host address> [DNS:<name> | IP:<address> ...]
# The certificate is named for the host address; it is valid for that
# address and every further name and address given, so clients that reach
# the server as localhost, 127.0.0.1 or by the host's name can check it.
# The key is protected by the password in VMT_VALUE, or left unprotected
# when that is empty. Output goes to ssl.log (the server appends it there).
set -u
dir=$1
address=$2
shift 2
names="IP:$address"
for name in "$@"; do
    names="$names,$name"
done
if [ -n "${VMT_VALUE:-}" ]; then
    protection="-passout env:VMT_VALUE"
else
    protection="-nodes"
fi
# The pair appears under its final names only once both parts exist.
umask 077
openssl req -x509 -newkey rsa:2048 -sha256 -days 3650 -subj "/CN=$address" \
    -addext "subjectAltName=$names" $protection \
    -keyout "$dir/default.key.new" -out "$dir/default.cert.new" || exit $?
mv -f "$dir/default.key.new" "$dir/default.key" && mv -f "$dir/default.cert.new" "$dir/default.cert"
