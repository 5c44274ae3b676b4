#!/usr/bin/env bash
# The baseline side of bench/agent/run.sh, one process tree so that
# /usr/bin/time counts the CPU of all its tools: curl fetches the documents of
# one update over one kept-alive connection, md5sum checks the parts against
# the parts list, and the parts' data is decoded, stored and digested as the
# assembly baseline of bench/engine does. Prints the digest of the stored file.
#
# usage: baseline.sh CURL_CONFIG PARTS_FOLDER MD5_LIST ORDER_LIST OUT_FILE
set -euo pipefail
curl -s --fail -K "$1" >/dev/null
cd "$2"
md5sum -c --quiet "$3"
xargs cat <"$4" | sed -e 's/<[^>]*>//g' | base64 -d | tee "$5" | md5sum | cut -d' ' -f1
