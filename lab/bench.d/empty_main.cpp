// The start-up floor: linked by lab/bench to exactly velmo's shared libraries.
int main() {
    return 0;
}
