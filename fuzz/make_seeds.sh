#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets into DIR/<target>/, generated rather than
# stored: firmware images of every kind, argument vectors, request frames, and the files the
# programs and the simulator read (history, identity records, file names, recordings,
# configurations).
#   fuzz/make_seeds.sh BUILD_DIR DIR
set -Eeuo pipefail
trap 'echo "FAILED: ${0##*/}, line $LINENO: $BASH_COMMAND (status $?)" >&2' ERR
build=$1
out=$2
for target in identify_fuzzer intel_hex_fuzzer avr_elf_fuzzer command_line_fuzzer frame_fuzzer \
              history_fuzzer image_record_fuzzer rescue_name_fuzzer recording_fuzzer \
              configuration_fuzzer qbxmod_command_line_fuzzer; do
  mkdir -p "$out/$target"
done

# Firmware: the smallest file of each kind, one with a bad CRC, and junk.
for kind in QBX61 QBX62 QBX153 QBX83 QBX71 QBX72 QBX73 QBX88; do
  case $kind in QBX83|QBX88) size=8192 ;; *) size=448 ;; esac
  keep=(--keep KEEP)  # only kinds that have a keep region take one
  case $kind in QBX83|QBX71|QBX72|QBX73) keep=() ;; esac
  "$build/qbxfwgen" --kind "$kind" --size "$size" --serial SN-1 "${keep[@]}" \
    -o "$out/identify_fuzzer/$kind"
done
"$build/qbxfwgen" --kind QBX71 --size 172 --bad-crc -o "$out/identify_fuzzer/QBX71-bad-crc"
head -c 300 /dev/zero | tr '\0' 'Q' >"$out/identify_fuzzer/junk"

# Intel HEX: a firmware as objcopy writes it (linear address records), and records of every
# type by hand, segment address and start addresses among them.
objcopy -I binary -O ihex "$out/identify_fuzzer/QBX71" "$out/intel_hex_fuzzer/QBX71.hex"
printf ':020000021000EC\r\n:04000C000C9400014F\r\n:0400000300000200F7\r\n:020000040001F9\r\n%s\r\n%s\r\n' \
  ':0400000501020304ED' ':00000001FF' >"$out/intel_hex_fuzzer/records.hex"

# ELF: an AVR program with a gap and a far table when the AVR toolchain is here, and an ELF of
# no machine with a section but no program headers.
if command -v avr-gcc >/dev/null; then
  printf '%s\n' '.section .reset,"ax",@progbits' 'jmp main' '.text' '.global main' \
    'main: rjmp main' '.section .table,"a",@progbits' '.byte 1,2,3,4' >"$out/avr.S"
  avr-gcc -mmcu=atmega128 -nostartfiles -nostdlib -Wl,--section-start=.table=0x400 \
    -o "$out/avr_elf_fuzzer/avr.elf" "$out/avr.S"
  rm "$out/avr.S"
fi
objcopy -I binary -O elf32-little "$out/identify_fuzzer/junk" "$out/avr_elf_fuzzer/no-machine.elf"

# Argument vectors, zero-separated.
i=0
for args in '-v\0--all\0fw.bin' '-s\0007abc\0fw.bin' '--csn=CR-A\0--slot=16\0fw' '-vh' \
            '--\0-v' '-all\0fw' '--sl=4\0--verb\0--a\0f' '-c\0-x\0f' '-s\0004294967303\0f' '--verbose=1'; do
  printf -- "$args" >"$out/command_line_fuzzer/args$((i++))"
done

# Frames: a connection byte, then op (2 bytes), status (2), length (4), payload; little-endian.
frame() { printf "\\x$1\\x$2\\x00\\x00\\x00\\x$3\\x00\\x00\\x00$4"; }
serial_a='CR-A\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
{ frame 00 01 00 ''; frame 00 02 00 ''; frame 01 03 10 "$serial_a"; frame 01 04 00 ''; frame 00 09 00 ''; } \
  >"$out/frame_fuzzer/crate-walk"
{ frame 02 05 12 "$serial_a\\x01\\x00"; frame 02 06 08 '\x40\x00\x00\x00\x26\x00\x00\x00';
  frame 02 07 00 ''; frame 02 08 08 '\x00\x00\x00\x00\xab\xcd\xef\x01'; frame 02 09 00 ''; } \
  >"$out/frame_fuzzer/module-update"

# History lines: entries as the programs write them, a line that is none, a deep one.
entry='{"time":"2026-12-13T09:00:00Z","program":"qbxmod flash","crate":"CR-A","slot":1,"kind":"QBX71","serial":"SN-1","version_before":"1.1","version_after":"2.0","file":"fw.bin","sha256":"00","outcome":"flashed","code":0,"run":"20261213T090000Z-1"}'
printf '%s\n%s\njunk\n[[[[[[[[\n' "$entry" "${entry/SN-1/SN-2}" >"$out/history_fuzzer/lines"

# An identity record as a rescue image's.
printf '%s\n' '{"kind":"QBX71","module_id":18247,"serial":"SN-1","serial_from":"module","crate":"CR-A","slot":1,"taken":"20261213T090000Z","state":"rescue image","waiting_images":["CR-A_slot1_20261213T080000Z.bin"]}' \
  >"$out/image_record_fuzzer/record"

# A crate serial, a zero, a file name (the last byte also picks the slot).
printf 'CR-A\0CR-A_slot1_20261213T090000Z.bin' >"$out/rescue_name_fuzzer/own"
printf 'C%%R\0C%%25R_slot16_20261213T090000Z-2.bin' >"$out/rescue_name_fuzzer/escaped"
printf 'CR A\0CR_A_slot2_20260101T000000Z.bin' >"$out/rescue_name_fuzzer/earlier"
# An earlier name read by the last slot's journal (the final byte picks the slot).
printf 'CR A\0CR_A_slot16_20260101T000000Z.bin\0\017' >"$out/rescue_name_fuzzer/earlier_last_slot"

# A recorded session: the crate list, a crate, its modules, a module read, written, closed.
cat >"$out/recording_fuzzer/session" <<'LINES'
{"fn": "QBX_OpenSvcControl", "pid": 1, "rc": 0}
{"fn": "QBX_GetCrates", "pid": 1, "rc": 0, "crates": ["CR-A"]}
{"fn": "QBX_OpenCrate", "pid": 1, "handle": "c", "rc": 0, "crate": "CR-A"}
{"fn": "QBX_GetCrateModules", "pid": 1, "handle": "c", "rc": 0, "mids": [18247, 0, 65535]}
{"fn": "QBXAVR_Open", "pid": 1, "handle": "m", "rc": 0, "crate": "CR-A", "slot": 1, "reached": "CR-A", "channel": 1}
{"fn": "QBXAVR_ReadProgrammMemory", "pid": 1, "handle": "m", "rc": 0, "start_word": 0, "words": 2, "data": "AAECAw=="}
{"fn": "QBXAVR_ChipErase", "pid": 1, "handle": "m", "rc": 0}
{"fn": "QBXAVR_WriteProgrammMemoryCb", "pid": 1, "handle": "m", "rc": 12, "start_word": 0, "words": 2048, "progress": 1}
{"fn": "QBXAVR_Close", "pid": 1, "handle": "m", "rc": 0}
{"fn": "QBX_GetCrateModules", "pid": 1, "handle": "c", "rc": 0, "mids": [18248]}
LINES

# Configurations: the example crate system, and one with every kind of entry.
cp examples/crates.json "$out/configuration_fuzzer/example"
cat >"$out/configuration_fuzzer/every-entry" <<'JSON'
{"faults": {"service_open": 0, "script": [{"op": "crate_list", "request": 2, "code": 3}]},
 "crates": [{"serial": "A", "faults": {"open": 0, "module_list": 0},
   "slots": {"1": {"kind": "QBX62", "image": {"serial": "S", "preserved": "CAL", "version": [1, 2]},
                   "faults": {"write": 12, "write_after_words": "0x400", "stuck": [{"addr": 3, "value": 0}],
                              "script": [{"op": "read", "request": 1, "data": "AAEC"}]}},
             "2": "unidentified", "3": {"mid": "0x1234"}, "4": {"kind": "QBX61", "flash": "AAECAw=="}},
   "changes": [{"from_request": 3, "slots": {"2": {"kind": "QBX71"}}}]},
  {"serial_bytes": "B%E9"}],
 "crate_lists": [{"from_request": 2, "crates": [1, 0]}]}
JSON

# qbxmod argument vectors: the subcommand's name, then its words.
i=0
for args in 'flash\0--yes\0--all\0--jobs\0004\0fw.bin' 'flash\0--target\0CR-A:3\0-T\0B:16\0fw' \
            'history\0--run=20261213T090000Z-1\0--json' 'backup\0-c\0CR\0-s\0002\0-o\0dir' \
            'flash\0--max-failures=3\0--backup-dir\0b\0--expect-sha256\0ab\0f' 'flash\0--jo\0002\0--js'; do
  printf -- "$args" >"$out/qbxmod_command_line_fuzzer/args$((i++))"
done
