#!/usr/bin/env bash
# API keys end to end: a key made through the API, the key exchange run by the client half
# against the binary, its session on a restricted route, and what updating and deleting the key
# do to sessions and exchanges; challenges used twice or late; a key of the caller's own making.
source "$(dirname "$0")/lib.sh"
: "${KIVO_TAP_CLIENT:?KIVO_TAP_CLIENT must name the exchange client}"
command -v openssl >/dev/null || { echo "openssl is required" >&2; exit 1; }

ROOT_TOKEN=e2e-root-token-0123456789
start_registry -enable-auth -root-token="$ROOT_TOKEN" -enable-api-keys

as_root() { curl -s -u "root:$ROOT_TOKEN" "$@"; }
with_token() { curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $1" "$URL/registry/vm"; }

# Without credentials the key routes are closed; the exchange routes are open but need a key.
check "key routes need credentials" "$(curl -s -o /dev/null -w '%{http_code}' "$URL/v1/apikey")" "401"
check "hand for an unknown key" "$(curl -s -o /dev/null -w '%{http_code}' -d '{"id":"nobody"}' "$URL/tap/v1/hand")" "400"

# A key without a public key: the answer carries the private key.
as_root -d '{"id":"ci-runner","ttl":3600,"groups":["dev"]}' "$URL/v1/apikey" >"$WORK/create.json"
check "key created" "$(jq -r .status "$WORK/create.json")" "OK"
jq -r .body "$WORK/create.json" >"$WORK/key.b64"
TOKEN=$("$KIVO_TAP_CLIENT" "$URL" ci-runner <"$WORK/key.b64")
check "the session opens a restricted route" "$(with_token "$TOKEN")" "200"
check "a spoiled token does not" "$(with_token "${TOKEN}x")" "401"

# An update without the group revokes the session; a new exchange works.
check "key updated" "$(as_root -X PUT -d '{"id":"ci-runner","ttl":60}' "$URL/v1/apikey" | jq -r .status)" "OK"
check "the old session is refused after the update" "$(with_token "$TOKEN")" "401"
TOKEN=$("$KIVO_TAP_CLIENT" "$URL" ci-runner <"$WORK/key.b64")
check "a new session after the update" "$(with_token "$TOKEN")" "200"

# A challenge serves once, and not after ten seconds.
openssl base64 -d -A <"$WORK/key.b64" >"$WORK/key.der"
open_challenge() {
  curl -s -d '{"id":"ci-runner"}' "$URL/tap/v1/hand" | openssl base64 -d -A |
    openssl pkeyutl -decrypt -inkey "$WORK/key.der" -keyform DER -pkeyopt rsa_padding_mode:oaep \
      -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256
}
# shake SECRET: "STATUS MESSAGE" of the shake answer ("200 ok" for a session).
shake() {
  local code
  code=$(curl -s -o "$WORK/shake" -w '%{http_code}' -d "{\"id\":\"ci-runner\",\"secret\":\"$1\"}" \
    "$URL/tap/v1/shake")
  echo "$code $(jq -r '.message // "ok"' "$WORK/shake")"
}
SECRET=$(open_challenge)
check "first shake" "$(shake "$SECRET")" "200 ok"
check "second shake with the same challenge" "$(shake "$SECRET")" "400 token does not exist"
SECRET=$(open_challenge)
sleep 11  # the challenge's lifetime is the thing under test
check "shake after ten seconds" "$(shake "$SECRET")" "400 token does not exist"

# Deleted: the session and the exchange both fail.
check "key deleted" "$(as_root -X DELETE -d '{"id":"ci-runner"}' "$URL/v1/apikey" | jq -r .status)" "OK"
check "the session is refused after the deletion" "$(with_token "$TOKEN")" "401"
if "$KIVO_TAP_CLIENT" "$URL" ci-runner <"$WORK/key.b64" >/dev/null 2>"$WORK/err"; then
  fail "the exchange still works after the deletion"
fi
grep -q "status 400" "$WORK/err" && pass "the exchange is refused after the deletion" ||
  fail "the exchange is refused after the deletion: $(cat "$WORK/err")"

# A key made with the caller's own public key.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/own.pem" 2>/dev/null
PUB=$(openssl pkey -in "$WORK/own.pem" -pubout -outform DER | openssl base64 -A)
as_root -d "{\"id\":\"own-key\",\"ttl\":600,\"publicKey\":\"$PUB\"}" "$URL/v1/apikey" >"$WORK/own.json"
check "key with a public key created" "$(cat "$WORK/own.json")" '{"status":"OK","message":""}'
openssl rsa -in "$WORK/own.pem" -outform DER -traditional 2>/dev/null | openssl base64 -A >"$WORK/own.b64"
TOKEN=$("$KIVO_TAP_CLIENT" "$URL" own-key <"$WORK/own.b64")
check "the own key's session opens a restricted route" "$(with_token "$TOKEN")" "200"

finish
