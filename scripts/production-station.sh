# Sourced by scripts/demo and scripts/screenshots: lays out the bundled production station in
# the station folder $1 (examples/production-station.json, a firmware image made with the image
# tool, and settings for firmware update and check, the signal line test at USB 2.0, 3.0 and 3.1
# on both connectors, and the fixture test) and points NVLIO_STATION at it.
production_station() {
  local station=$1
  cp examples/production-station.json "$station/"
  export NVLIO_STATION="$station/production-station.json"
  build/bin/nvl-image-tool -o "$station/NVL7310_FW.BIN" --family A --version 241212_01_02_03 \
    --padding 256 >/dev/null
  sed -e 's/^fw_update_enable=.*/fw_update_enable=1/' -e 's/^fw_check_enable=.*/fw_check_enable=1/' \
    -e 's/^signal_line_test_enable=.*/signal_line_test_enable=1/' \
    -e 's/^fixture_test_enable=.*/fixture_test_enable=1/' \
    -e 's/^test_speed=.*/test_speed=7/' -e 's/^test_port=.*/test_port=3/' \
    -e 's/^subsys_enable=.*/subsys_enable=1/' -e 's/^svid=.*/svid=1D6B/' -e 's/^ssid=.*/ssid=0042/' \
    examples/NVL7310MPTool.ini >"$station/NVL7310MPTool.ini"
}
