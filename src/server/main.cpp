// Process entry: wiring is being assembled; for now the binary only starts.
int main() { return 0; }
