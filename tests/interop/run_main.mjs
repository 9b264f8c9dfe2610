// Runs a test client's main: prints nothing more and exits 0 when it resolves; prints
// "FAILED: " and the failure and exits 1 when it rejects.
export function runMain(main) {
  main().then(
    () => process.exit(0),
    (e) => {
      console.log("FAILED: " + (e && e.stack ? e.stack : e));
      process.exit(1);
    },
  );
}
