# Shortcuts for people who already have make; the scripts do the work.
.PHONY: run test fuzz

run:
	scripts/run.sh

test:
	scripts/test.sh

# Every fuzzer for a minute, with the sanitizers.
fuzz:
	scripts/fuzz.sh 60
