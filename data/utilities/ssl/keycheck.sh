#!/bin/sh
# Checks that a certificate and a private key belong together.
#   keycheck.sh <ssl directory> <certificate file> <key file>
# Exits 0 when the key's public half is the certificate's; the key's
# password, if it has one, is in VMT_VALUE.
set -u
certificate=$2
key=$3
key_public=$(openssl pkey -in "$key" -pubout -passin env:VMT_VALUE) || exit 2
certificate_public=$(openssl x509 -in "$certificate" -pubkey -noout) || exit 3
[ "$key_public" = "$certificate_public" ] || exit 4
echo "keycheck: $certificate and $key match"
