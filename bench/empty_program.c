/* The floor of bench_askpass: a C program that does nothing. Starting any
   program costs at least this; askpass-helper's answer to a yes/no question
   should cost no more. */
int main(void) {
    return 0;
}
