// Does not compile: the name that main returns is declared nowhere.
int main()
{
    return undeclared_name_in_broken_example;
}
