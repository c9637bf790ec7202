#!/bin/sh
# Makes the throwaway certificates of the protocol library's TLS tests, committed beside this
# script: an authority and the certificates it issued, and a second authority the tests do
# not trust. Each identity is NAME.crt with its key in NAME.key (EC P-256, SHA-256). All but
# the expired one are valid from 2001 on, without a set end (RFC 5280's 99991231235959Z), so
# that no clock makes a test fail.
#   authority       the authority the tests trust
#   localhost       issued by it for localhost and 127.0.0.1
#   other-name      issued by it for other.example only
#   expired         issued by it for localhost and 127.0.0.1, valid during one day of 2001
#   stranger        another authority
#   stranger-issued issued by the other authority for localhost and 127.0.0.1
# Run it in this folder to make them anew: sh make-certs.sh
set -eu
from=20010101000000Z
until=99991231235959Z
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/ca.cnf" <<CNF
[ca]
default_ca = test
[test]
database = $work/index.txt
new_certs_dir = $work
default_md = sha256
policy = any
unique_subject = no
rand_serial = yes
[any]
commonName = supplied
CNF
: >"$work/index.txt"

# issue NAME ISSUER CN EXTENSIONS [START END]: ISSUER "-" for a self-signed authority.
issue() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$3" -out "$work/$1.csr"
  printf '%s\n' "$4" | tr ';' '\n' >"$work/$1.ext"
  if [ "$2" = - ]; then
    signer="-selfsign -keyfile $1.key"
  else
    signer="-cert $2.crt -keyfile $2.key"
  fi
  # shellcheck disable=SC2086
  openssl ca -batch -config "$work/ca.cnf" $signer -startdate "${5:-$from}" \
    -enddate "${6:-$until}" -extfile "$work/$1.ext" -notext -in "$work/$1.csr" \
    -out "$1.crt" 2>/dev/null
}

ca='basicConstraints=critical,CA:TRUE;keyUsage=critical,keyCertSign,cRLSign;subjectKeyIdentifier=hash'
server='basicConstraints=critical,CA:FALSE;keyUsage=critical,digitalSignature;extendedKeyUsage=serverAuth;subjectKeyIdentifier=hash;authorityKeyIdentifier=keyid:always'
local="$server;subjectAltName=DNS:localhost,IP:127.0.0.1"

issue authority - "Protocol test authority" "$ca"
issue stranger - "Another test authority" "$ca"
issue localhost authority localhost "$local"
issue other-name authority other.example "$server;subjectAltName=DNS:other.example"
issue expired authority localhost "$local" 20010101000000Z 20010102000000Z
issue stranger-issued stranger localhost "$local"
