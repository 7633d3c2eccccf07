#!/usr/bin/env bash
# Starts the service on the default address with the demo region: a small
# generated road network with partitions, charging stations and a place index,
# written into demo-data/ by the build's make_demo_data program. Variables
# already set in the environment win over the demo's.
set -euo pipefail
build_dir=${1:-build-release}
data=${DEMO_DATA_DIR:-demo-data}
"$build_dir/testing/make_demo_data" "$data"
export ROUTING_MANIFEST=${ROUTING_MANIFEST-$data/region/routing-manifest.json}
export CHARGER_OVERLAY_MANIFEST=${CHARGER_OVERLAY_MANIFEST-$data/chargers/charger-overlay-manifest.json}
export CORE_SEARCH_MANIFEST=${CORE_SEARCH_MANIFEST-$data/search/core-search-manifest.json}
export TILE_CACHE_DIR=${TILE_CACHE_DIR-$data/tile_cache}
# The recorder's default directory is the car's data partition; the demo records beside its data.
export TELEMETRY_DIR=${TELEMETRY_DIR-$data/telemetry}
exec "$build_dir/vantrel/vantrel" "${@:2}"
