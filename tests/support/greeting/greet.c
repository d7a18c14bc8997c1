#include "greeting.h"

#include <stdio.h>

int main(void)
{
    printf("greet: %s\n", greeting());
    return 0;
}
