! Evaluates a libvantor PES through the Fortran module libvantor.
!
!   vantor_fortran_example DATASET              a molecule coming down above the top site
!   vantor_fortran_example DATASET GEOMETRIES   every geometry of the file, in one batch
!
! GEOMETRIES holds numbers separated by blanks or line ends, 3 per atom
! (xA yA zA xB yB zB per geometry of a molecule, x y z of an atom), in angstrom.
! Each output line is the energy (eV), the gradient (eV/angstrom) and the status
! (0 inside the data, 1 outside) of one geometry, numbers in round-trip precision.
! Any failure stops the program with the library's message.
!
! Build against the installed library (PKG_CONFIG_PATH names the prefix's
! lib/pkgconfig when the prefix lies outside the system's paths; the rpath lets
! the program find the library there: docs/c_fortran_julia.md):
!   gfortran $(pkg-config --variable=fortran_module_source libvantor) vantor_fortran_example.f90 \
!            $(pkg-config --libs libvantor) -Wl,-rpath,$(pkg-config --variable=libdir libvantor) \
!            -o vantor_fortran_example
program vantor_fortran_example
    use libvantor
    implicit none
    type(vantor_pes) :: pes
    character(len=4096) :: dataset, geometries
    real(c_double) :: cell(4), z
    real(c_double), allocatable :: numbers(:), xyz(:, :), energy(:), gradient(:, :)
    integer(c_int), allocatable :: status(:)
    integer :: rows, n, i

    if (command_argument_count() < 1 .or. command_argument_count() > 2) then
        write (*, "(a)") "usage: vantor_fortran_example DATASET [GEOMETRIES]"
        stop 2
    end if
    call get_command_argument(1, dataset)
    call pes%open(trim(dataset))
    call pes%lattice(cell)
    rows = 3*pes%atoms()
    write (*, "(a,a,a,4(es25.16e3),a)") "# ", trim(merge("molecule", "atom    ", pes%is_molecule())), &
        "-surface PES, lattice vectors ", cell, " angstrom"

    if (command_argument_count() == 2) then
        call get_command_argument(2, geometries)
        call read_numbers(trim(geometries), numbers)
        if (mod(size(numbers), rows) /= 0) error stop "vantor_fortran_example: the geometry count is not whole"
        n = size(numbers)/rows
        xyz = reshape(numbers, [rows, n])
    else
        ! A molecule flat along x (an atom) coming down above the top site.
        n = 12
        allocate (xyz(rows, n))
        xyz = 0
        do i = 1, n
            z = 5.0_c_double - 3.5_c_double*(i - 1)/(n - 1)
            xyz(3, i) = z
            if (rows == 6) then
                xyz(1, i) = -0.37_c_double
                xyz(4, i) = 0.37_c_double
                xyz(6, i) = z
            end if
        end do
    end if
    allocate (energy(n), gradient(rows, n), status(n))
    ! Any thread count gives the same numbers; two show that threads work.
    call pes%evaluate(xyz, energy, gradient, status, threads=2)
    do i = 1, n
        write (*, "(es24.16e3,*(es25.16e3))", advance="no") energy(i), gradient(:, i)
        write (*, "(1x,i0)") status(i)
    end do
    call pes%close()

contains

    ! Every number of the file, read line by line.
    subroutine read_numbers(path, values)
        character(len=*), intent(in) :: path
        real(c_double), allocatable, intent(out) :: values(:)
        character(len=65536) :: line
        integer :: unit, ios, first, last
        real(c_double) :: value
        allocate (values(0))
        open (newunit=unit, file=path, status="old", action="read", iostat=ios)
        if (ios /= 0) error stop "vantor_fortran_example: cannot open the geometry file"
        do
            read (unit, "(a)", iostat=ios) line
            if (ios /= 0) exit
            last = 0
            do
                first = verify(line(last + 1:), " ,"//achar(9))
                if (first == 0) exit
                first = first + last
                last = scan(line(first:), " ,"//achar(9))
                last = merge(len(line), first + last - 2, last == 0)
                read (line(first:last), *, iostat=ios) value
                if (ios /= 0) error stop "vantor_fortran_example: a word of the geometry file is not a number"
                values = [values, value]
            end do
        end do
        close (unit)
    end subroutine read_numbers

end program vantor_fortran_example
