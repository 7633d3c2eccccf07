#!/usr/bin/env bash
# Starts the service on the default address.
set -euo pipefail
build_dir=${1:-build-release}
exec "$build_dir/vantrel/vantrel" "${@:2}"
