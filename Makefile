# Shortcuts for people who already have make; the scripts do the work.
.PHONY: run test fuzz tsan package

run:
	scripts/run.sh

test:
	scripts/test.sh

# Every fuzzer for a minute, with the sanitizers.
fuzz:
	scripts/fuzz.sh 60

# The concurrency and end-to-end tests under ThreadSanitizer.
tsan:
	scripts/tsan.sh

# The Debian package, built from the release tree and checked with lintian.
package:
	scripts/package.sh
