# The README commands; each works from a fresh Debian 12 machine.
.PHONY: test build serve
test:
	./scripts/test.sh
build:
	./scripts/deps.sh && ./scripts/build.sh
serve:
	./scripts/serve.sh
